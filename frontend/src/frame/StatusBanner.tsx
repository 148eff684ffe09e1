import type { Banner } from '../backend/errors';
import { Icon } from '../look/icons';

export function StatusBanner({ banner, onRetry, onClose }: { banner: Banner; onRetry(): void; onClose(): void }) {
  return (
    <aside className={`status-banner status-banner--${banner.tone}`} role={banner.tone === 'error' ? 'alert' : 'status'}>
      <Icon name="alert" className="status-banner__icon" />
      <div className="status-banner__text">
        <strong>{banner.title}</strong>
        <p>{banner.detail}</p>
      </div>
      <button type="button" className="status-banner__retry" onClick={onRetry}>
        重新载入
      </button>
      <button type="button" className="status-banner__close" aria-label="关闭提示" onClick={onClose}>
        <Icon name="close" />
      </button>
    </aside>
  );
}
