// The account section of the settings panel (inside "图片代理"): the sign-in
// status of the image proxy, kept current by `auth://changed`, with sign-in,
// token refresh and unbinding. While the desktop does not register the
// sign-in commands it shows the signed-out state and offers no buttons.

import { useEffect, useState, type ReactNode } from 'react';
import { authApi, SIGNED_OUT, type AuthStatus } from '../backend/auth';
import { commandAvailable } from '../backend/commands';
import { remainingText } from '../frame/tab-order';

type Action = 'login' | 'refresh' | 'unbind';

function boundAt(seconds: number | null): string {
  if (seconds === null || !Number.isFinite(seconds)) return '—';
  return new Date(seconds * 1000).toLocaleString('zh-CN', { year: 'numeric', month: '2-digit', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

const message = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure));

export function AccountSection() {
  const readable = commandAvailable('auth_status');
  const actionable = readable && commandAvailable('auth_start_login');
  const [status, setStatus] = useState<AuthStatus | null>(readable ? null : { ...SIGNED_OUT });
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<Action | null>(null);
  const [confirming, setConfirming] = useState(false);

  const show = (next: AuthStatus) => {
    setStatus(next);
    setError(typeof next.error === 'string' && next.error !== '' ? next.error : null);
  };

  useEffect(() => {
    if (!readable) return undefined;
    let live = true;
    void authApi.status().then(
      (next) => live && show(next),
      (failure: unknown) => live && setError(message(failure)),
    );
    const stop = authApi.subscribe((next) => live && show(next));
    return () => {
      live = false;
      stop();
    };
  }, [readable]);

  const run = async (action: Action) => {
    setBusy(action);
    setError(null);
    try {
      const call = action === 'login' ? authApi.login : action === 'refresh' ? authApi.refresh : authApi.unbind;
      show(await call());
      if (action === 'unbind') setConfirming(false);
    } catch (failure) {
      setError(message(failure));
    } finally {
      setBusy(null);
    }
  };

  let body: ReactNode;
  if (status === null) body = <p className="settings-row__text">正在读取登录状态…</p>;
  else if (!status.signed_in) {
    const waiting = status.pending || busy === 'login';
    body = (
      <>
        <p className="settings-row__text">未登录：抓图只走直连与公共兜底，失败的图片保留原始链接，不经过任何第三方。</p>
        {actionable && (
          <div className="account-actions">
            <button type="button" className="button button--small" disabled={waiting || busy !== null} onClick={() => void run('login')}>
              {waiting ? '等待浏览器登录…' : '登录以启用图片代理'}
            </button>
          </div>
        )}
        <p className="settings-hint">
          登录在系统浏览器里完成，界面会等回跳后自动刷新。本机只生成一对 P-256 密钥，私钥进系统钥匙库（Android 进 Keystore）；短期令牌只在内存里，不写进设置，也不进 localStorage。
        </p>
      </>
    );
  } else {
    const expires = typeof status.token_expires_at === 'number' ? status.token_expires_at : 0;
    body = (
      <>
        <dl className="account-facts">
          <dt>账号</dt>
          <dd title={status.sub ?? undefined}>{status.sub ?? '—'}</dd>
          <dt>设备</dt>
          <dd>{status.device_name ?? '—'}</dd>
          <dt>绑定时间</dt>
          <dd>{boundAt(status.bound_at)}</dd>
          <dt>代理状态</dt>
          <dd>
            {status.proxy_enabled
              ? `已启用 · 令牌剩余约 ${remainingText(expires, Date.now() / 1000)}`
              : '令牌已过期：抓图暂不发往代理，刷新后恢复'}
          </dd>
        </dl>
        {actionable && (
          <div className="account-actions">
            <button type="button" className="button button--small" disabled={busy !== null} onClick={() => void run('refresh')}>
              {busy === 'refresh' ? '刷新中…' : '刷新令牌'}
            </button>
            {confirming ? (
              <>
                <button type="button" className="button button--small" disabled={busy !== null} onClick={() => void run('unbind')}>
                  {busy === 'unbind' ? '解绑中…' : '确认解绑'}
                </button>
                <button type="button" className="button button--small" disabled={busy !== null} onClick={() => setConfirming(false)}>
                  取消
                </button>
              </>
            ) : (
              <button type="button" className="button button--small" disabled={busy !== null} onClick={() => setConfirming(true)}>
                解绑这台设备
              </button>
            )}
          </div>
        )}
      </>
    );
  }
  return (
    <div className="account-section">
      {body}
      {error && (
        <p className="settings-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
