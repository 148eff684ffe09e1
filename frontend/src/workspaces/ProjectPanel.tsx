// The project detail panel ("档案") under a project card: the profile, the
// environment, scanned beside the declared one, and the agent work sessions.

import { useEffect, useRef, useState } from 'react';
import { Icon } from '../look/icons';
import { fullTime } from '../look/time';
import { knowledgeApi } from '../knowledge/api';
import { KnowledgeSection } from '../knowledge/KnowledgeSection';
import { sessionApi } from '../sessions/api';
import { SessionSection } from '../sessions/SessionSection';
import { ProfileSaver, observedLines, type ProfileChange } from './model';
import type { WorkspaceApi } from './api';
import { LIFECYCLES, PROJECT_TYPES, type EnvironmentProfile, type ProjectProfile } from './types';

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

const TEXT_FIELDS: { key: 'description' | 'current_milestone' | 'next_action' | 'blockers'; label: string; placeholder: string }[] = [
  { key: 'description', label: '项目目标', placeholder: '这个项目要解决什么问题？' },
  { key: 'current_milestone', label: '当前里程碑', placeholder: '例如：v1.2 桌面端发布' },
  { key: 'next_action', label: '下一步', placeholder: '明确的下一步动作' },
  { key: 'blockers', label: '阻塞项', placeholder: '当前被什么阻塞？' },
];

export function ProjectPanel({ api, projectId, projectName }: { api: WorkspaceApi; projectId: string; projectName: string }) {
  const [profile, setProfile] = useState<ProjectProfile | null>(null);
  const [environment, setEnvironment] = useState<EnvironmentProfile | null>(null);
  const [declared, setDeclared] = useState('');
  const [status, setStatus] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState<string | null>(null);
  const saver = useRef<ProfileSaver | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    setProfile(null);
    setEnvironment(null);
    saver.current = null;
    void Promise.all([api.getProfile(projectId), api.getEnvironment(projectId)]).then(
      ([loaded, env]) => {
        if (!alive.current) return;
        saver.current = new ProfileSaver(loaded, (p) => api.setProfile(projectId, p), {
          changed: (p) => alive.current && setProfile(p),
          busy: (on) => alive.current && setBusy((key) => (on ? 'profile' : key === 'profile' ? null : key)),
          saved: () => {
            if (!alive.current) return;
            setStatus('档案已保存');
            setError('');
          },
          failed: (e) => alive.current && setError(message(e)),
        });
        setProfile(loaded);
        setEnvironment(env);
        setDeclared(env.declared_json);
      },
      (e) => alive.current && setError(message(e)),
    );
    return () => {
      alive.current = false;
    };
  }, [api, projectId]);

  if (!profile || !environment) {
    return (
      <div className="ws-panel" data-project={projectId}>
        <p className="ws-panel__loading">{error || '正在载入项目档案…'}</p>
      </div>
    );
  }

  const save = (change: ProfileChange) => void saver.current?.change(change);
  const run = async (key: string, work: () => Promise<void>) => {
    setBusy(key);
    try {
      await work();
      setError('');
    } catch (e) {
      setError(message(e));
    } finally {
      setBusy(null);
    }
  };
  const scan = () =>
    run('scan', async () => {
      const env = await api.scanEnvironment(projectId);
      if (!alive.current) return;
      setEnvironment(env);
      setDeclared(env.declared_json);
      setStatus('扫描完成（已保留声明环境）');
    });
  const confirm = () =>
    run('declared', async () => {
      const env = await api.setDeclaredEnvironment(projectId, declared);
      if (!alive.current) return;
      setEnvironment(env);
      setStatus('声明环境已确认');
    });

  const observed = environment.observed;
  // A profile save does not disable the buttons: it starts when a field loses
  // the focus, which a click on a button does on its way, and a button disabled
  // in between would swallow that click.
  const locked = busy !== null && busy !== 'profile';
  return (
    <div className="ws-panel" data-project={projectId} aria-busy={busy === 'profile' ? true : undefined}>
      <section className="ws-panel__section" aria-label="项目档案">
        <h3>项目档案</h3>
        <div className="ws-panel__fields">
          {TEXT_FIELDS.map((f) => (
            <ProfileField
              key={f.key}
              label={f.label}
              placeholder={f.placeholder}
              value={profile[f.key]}
              onCommit={(text) => save({ [f.key]: text })}
            />
          ))}
          <label className="ws-field">
            <span>项目类型</span>
            <select value={profile.project_type} onChange={(e) => save({ project_type: e.target.value })}>
              {(PROJECT_TYPES.includes(profile.project_type as (typeof PROJECT_TYPES)[number]) ? PROJECT_TYPES : [...PROJECT_TYPES, profile.project_type]).map((t) => (
                <option key={t} value={t}>
                  {t === '' ? '未设置' : t}
                </option>
              ))}
            </select>
          </label>
          <label className="ws-field">
            <span>生命周期</span>
            <select value={profile.lifecycle_status || 'active'} onChange={(e) => save({ lifecycle_status: e.target.value })}>
              {(LIFECYCLES.includes((profile.lifecycle_status || 'active') as (typeof LIFECYCLES)[number]) ? LIFECYCLES : [...LIFECYCLES, profile.lifecycle_status]).map((l) => (
                <option key={l} value={l}>
                  {l}
                </option>
              ))}
            </select>
          </label>
        </div>
        {profile.tech_stack.length > 0 && <p className="ws-panel__stack">技术栈：{profile.tech_stack.join(' · ')}</p>}
      </section>

      <section className="ws-panel__section" aria-label="环境">
        <div className="ws-panel__head">
          <h3>环境</h3>
          <button type="button" className="ws-button" disabled={locked} onClick={() => void scan()}>
            <Icon name="refresh" /> 扫描环境
          </button>
          <span className="ws-panel__scanned">
            {environment.status === 'unscanned' ? '尚未扫描' : environment.scanned_at != null ? `扫描时间 ${fullTime(environment.scanned_at)}` : ''}
          </span>
        </div>
        <div className="ws-panel__columns">
          <div>
            <h4>声明（用户确认）</h4>
            <textarea rows={4} spellCheck={false} aria-label="声明（用户确认）" value={declared} onChange={(e) => setDeclared(e.target.value)} />
            <button type="button" className="ws-button" disabled={locked} onClick={() => void confirm()}>
              确认声明
            </button>
          </div>
          <div>
            <h4>观测（只读扫描）</h4>
            {observed ? (
              <ul className="ws-observed">
                {observedLines(observed).map((line) => (
                  <li key={line.label}>
                    {line.label}
                    {line.text}
                  </li>
                ))}
              </ul>
            ) : (
              <p>还没有扫描结果。</p>
            )}
          </div>
        </div>
      </section>

      <KnowledgeSection api={knowledgeApi()} projectId={projectId} locked={locked} run={run} onStatus={setStatus} onError={setError} />

      <SessionSection api={sessionApi()} projectId={projectId} locked={locked} run={run} onStatus={setStatus} onError={setError} />

      {status && (
        <p className="ws-panel__status" role="status">
          {status}
        </p>
      )}
      {error && (
        <p className="ws-panel__error" role="alert">
          {error}
        </p>
      )}
      <p className="ws-panel__footer">
        项目 {projectName} · 档案更新于 {profile.updated_at === 0 ? '从未' : fullTime(profile.updated_at)}
      </p>
    </div>
  );
}

/** A single-line field that saves on every blur, changed or not. */
function ProfileField({ label, placeholder, value, onCommit }: { label: string; placeholder: string; value: string; onCommit(text: string): void }) {
  const [text, setText] = useState(value);
  const editing = useRef(false);
  useEffect(() => {
    if (!editing.current) setText(value);
  }, [value]);
  return (
    <label className="ws-field">
      <span>{label}</span>
      <input
        type="text"
        placeholder={placeholder}
        value={text}
        onFocus={() => {
          editing.current = true;
        }}
        onChange={(e) => setText(e.target.value)}
        onBlur={() => {
          editing.current = false;
          onCommit(text);
        }}
      />
    </label>
  );
}
