// The section "开发会话" of a project's detail panel: the latest session's
// hand-over with its linked tasks, the list of sessions, and either the row
// that begins a session or the form that finishes the active one.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Icon } from '../look/icons';
import { fullTime } from '../look/time';
import { emptyFinishForm, finishInput, statusBadge, type FinishForm } from './model';
import type { SessionApi } from './api';
import type { LinkedTask, SessionResume, SessionSummary } from './types';
import './sessions.css';

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

export interface SessionSectionProps {
  api: SessionApi;
  projectId: string;
  /** The panel is busy with something that locks its buttons. */
  locked: boolean;
  /** Runs one change under the panel's busy key; clears or sets the panel's error. */
  run(key: string, work: () => Promise<void>): Promise<void>;
  onStatus(text: string): void;
  onError(text: string): void;
}

export function SessionSection({ api, projectId, locked, run, onStatus, onError }: SessionSectionProps) {
  const [sessions, setSessions] = useState<SessionSummary[]>([]);
  const [resume, setResume] = useState<SessionResume | null>(null);
  const [goal, setGoal] = useState('');
  const [form, setForm] = useState<FinishForm>(emptyFinishForm);
  const alive = useRef(true);

  const load = async () => {
    const [list, latest] = await Promise.all([api.list(projectId), api.resume(projectId)]);
    if (!alive.current) return;
    setSessions(list);
    setResume(latest);
  };

  useEffect(() => {
    alive.current = true;
    setSessions([]);
    setResume(null);
    load().catch((e: unknown) => alive.current && onError(message(e)));
    return () => {
      alive.current = false;
    };
    // Loaded again only for another project.
  }, [api, projectId]);

  const begin = () =>
    run('session:begin', async () => {
      await api.begin(projectId, goal);
      if (!alive.current) return;
      setGoal('');
      await load();
      if (alive.current) onStatus('会话已开始');
    });
  const finish = () =>
    run('session:finish', async () => {
      await api.finish(projectId, finishInput(form));
      await load();
      if (!alive.current) return;
      onStatus('会话总结已写入 .orlix/sessions/');
      setForm(emptyFinishForm());
    });
  const interrupt = () =>
    run('session:interrupt', async () => {
      await api.interrupt(projectId);
      await load();
      if (alive.current) onStatus('会话已标记为中断');
    });

  const active = sessions.some((s) => s.status === 'active');
  const latest = resume?.latest ?? null;
  const field = (key: keyof FinishForm) => ({
    value: form[key],
    onChange: (e: { target: { value: string } }) => setForm((f) => ({ ...f, [key]: e.target.value })),
  });
  return (
    <section className="ws-panel__section ws-sessions" aria-label="开发会话">
      <h3>开发会话</h3>

      {latest && resume && (
        <div className="ws-session-resume" data-testid="session-resume">
          <p className="ws-session-resume__head">
            <Badge status={latest.status} />
            <span className="ws-session-resume__goal">{latest.goal}</span>
          </p>
          {resume.outstanding.length > 0 && <p className="ws-session-resume__outstanding">待续：{resume.outstanding.join('；')}</p>}
          {resume.linked_tasks.length > 0 && (
            <ul className="ws-session-tasks">
              {resume.linked_tasks.map((task, i) => (
                <li key={`${task.id}-${i}`}>{linkedTaskLine(task)}</li>
              ))}
            </ul>
          )}
        </div>
      )}

      <div data-testid="session-list">
        {sessions.length === 0 ? (
          <p className="ws-empty">还没有会话记录。开始一个会话，跨天恢复上下文。</p>
        ) : (
          <ul className="ws-session-list">
            {sessions.map((s) => (
              <li key={s.id}>
                <span className="ws-session-list__time">{fullTime(s.started_at)}</span>
                <span className="ws-session-list__goal">{s.goal}</span>
                <Badge status={s.status} />
              </li>
            ))}
          </ul>
        )}
      </div>

      {active ? (
        <div className="ws-session-finish">
          <div className="ws-session-finish__row">
            <Area label="已完成（每行一项）" {...field('completed')} />
            <Area label="决策（每行一项）" {...field('decisions')} />
          </div>
          <div className="ws-session-finish__row ws-session-finish__row--three">
            <Line label="验证命令" placeholder="make check-quick" {...field('command')} />
            <Line label="结果" placeholder="绿" {...field('result')} />
            <Line label="证据" placeholder="148s" {...field('evidence')} />
          </div>
          <div className="ws-session-finish__row">
            <Area label="未解决（每行一项）" {...field('unresolved')} />
            <Area label="下一步（每行一项）" {...field('nextActions')} />
          </div>
          <div className="ws-session-finish__row ws-session-finish__row--one">
            <Area label="给下次会话的上下文" {...field('context')} />
          </div>
          <div className="ws-session-finish__row ws-session-finish__row--one">
            <Line label="关联任务 ID（逗号分隔，resume 时解析当前状态）" placeholder="如 1pevv2, h4m9zc" {...field('taskIds')} />
          </div>
          <div className="ws-session-finish__actions">
            <button type="button" className="ws-button" disabled={locked} onClick={() => void finish()}>
              完成会话
            </button>
            <button type="button" className="ws-button" disabled={locked} onClick={() => void interrupt()}>
              中断
            </button>
          </div>
        </div>
      ) : (
        <div className="ws-session-begin">
          <input
            type="text"
            placeholder="本次会话目标，例如：接入 watcher 增量扫描"
            value={goal}
            onChange={(e) => setGoal(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== 'Enter' || e.nativeEvent.isComposing || goal.trim() === '' || locked) return;
              e.preventDefault();
              void begin();
            }}
          />
          <button type="button" className="ws-button" disabled={locked || goal.trim() === ''} onClick={() => void begin()}>
            <Icon name="plus" /> 开始会话
          </button>
        </div>
      )}
    </section>
  );
}

function Badge({ status }: { status: string }) {
  const badge = statusBadge(status);
  return <span className={badge.className}>{badge.label}</span>;
}

function linkedTaskLine(task: LinkedTask): ReactNode {
  if (!task.found) {
    return (
      <>
        <code>{task.id}</code> 未在根 VORN.md 找到
      </>
    );
  }
  return (
    <>
      <code>{task.id}</code> {task.completed ? '✓ 已完成' : '○ 未完成'}
      {task.column ? ` · ${task.column}` : ''} · {task.body}
    </>
  );
}

type FieldProps = { label: string; placeholder?: string; value: string; onChange(e: { target: { value: string } }): void };

function Area({ label, value, onChange }: FieldProps) {
  return (
    <label className="ws-field">
      <span>{label}</span>
      <textarea rows={2} value={value} onChange={onChange} />
    </label>
  );
}

function Line({ label, placeholder, value, onChange }: FieldProps) {
  return (
    <label className="ws-field">
      <span>{label}</span>
      <input type="text" placeholder={placeholder} value={value} onChange={onChange} />
    </label>
  );
}
