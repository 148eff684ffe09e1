// The contract view: the findings of the open project's .orlix/project.yaml.

import { useCallback, useEffect, useRef, useState } from 'react';
import { RECONCILE_REVEALED_KEY } from '../settings/device-keys';
import type { KeyValueStorage } from '../settings/storage';
import { CONTRACT_FILE, readContractReport, severityCounts, severityWord, type ContractReport } from './model';
import './contract.css';

export interface ContractViewProps {
  check(): Promise<unknown>;
  /** The snapshot holds at least one completed task. */
  hasCompleted: boolean;
  storage: KeyValueStorage | null;
}

const message = (error: unknown) => (error instanceof Error ? error.message : typeof error === 'string' ? error : String(error));

export function ContractView({ check, hasCompleted, storage }: ContractViewProps) {
  const [report, setReport] = useState<ContractReport | null>(null);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [revealed, setRevealed] = useState(() => storage?.getItem(RECONCILE_REVEALED_KEY) === '1');
  const live = useRef(true);
  const request = useRef(0);

  const run = useCallback(async () => {
    const mine = ++request.current;
    setChecking(true);
    setError(null);
    try {
      const answer = readContractReport(await check());
      if (live.current && mine === request.current) setReport(answer);
    } catch (failure) {
      if (live.current && mine === request.current) setError(message(failure));
    } finally {
      if (live.current && mine === request.current) setChecking(false);
    }
  }, [check]);

  useEffect(() => {
    live.current = true;
    void run();
    return () => {
      live.current = false;
    };
  }, [run]);

  const counts = report ? severityCounts(report) : { errors: 0, warnings: 0 };
  const showReveal = report !== null && report.findings.length > 0 && hasCompleted && !revealed;

  return (
    <section className="contract-view" data-view="contract">
      <header className="contract-view__head">
        <h1>规范</h1>
        <button type="button" className="button button--small" disabled={checking} onClick={() => void run()}>
          {checking ? '检查中…' : '重新检查'}
        </button>
      </header>
      <p className="contract-view__note">
        Project Contract（<code>{CONTRACT_FILE}</code>）声明项目身份、文档角色映射与检查策略。 校验离线且确定，结果与{' '}
        <code>vorn contract check</code> 一致。
      </p>
      {error !== null && (
        <div className="contract-view__error" role="alert">
          {error}
        </div>
      )}
      {report && (
        <>
          <p className="contract-status">
            {counts.errors > 0 ? (
              <span className="contract-status__blocking is-error">{counts.errors} 项阻断</span>
            ) : (
              <span className="contract-status__blocking">无阻断发现</span>
            )}
            <span>{counts.warnings} 项警告</span>
            <span>策略：{report.enforcement}</span>
            {report.contract_path !== null && <code className="contract-status__path">{report.contract_path}</code>}
          </p>
          {showReveal && (
            <aside className="contract-reveal">
              <p>
                对账发现 {report.findings.length} 处不一致。它用 Git 物证核对任务与代码的实际状态，
                <strong>只报告，不改写你的完成状态</strong>；每条建议都由你确认。
              </p>
              <button
                type="button"
                className="button button--small"
                onClick={() => {
                  try {
                    storage?.setItem(RECONCILE_REVEALED_KEY, '1');
                  } catch {
                    // the note stays hidden for this page anyway
                  }
                  setRevealed(true);
                }}
              >
                知道了
              </button>
            </aside>
          )}
          {report.findings.length === 0 ? (
            <p className="contract-empty">规范检查通过，没有发现。</p>
          ) : (
            <ul className="contract-findings">
              {report.findings.map((f, i) => (
                <li key={i} className="contract-finding">
                  <span className={`contract-finding__severity contract-finding__severity--${f.severity}`}>{severityWord(f.severity)}</span>
                  <code className="contract-finding__rule">{f.rule}</code>
                  <span className="contract-finding__message">{f.message}</span>
                  {f.path !== null && <code className="contract-finding__path">{f.path}</code>}
                </li>
              ))}
            </ul>
          )}
          {report.contract_path === null && (
            <p className="contract-adopt">
              当前项目没有 <code>{CONTRACT_FILE}</code>。在项目目录运行 <code>vorn project adopt</code> 可以扫描文档并生成提案。
            </p>
          )}
        </>
      )}
    </section>
  );
}
