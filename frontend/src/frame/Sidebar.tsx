import { Icon } from '../look/icons';
import type { ControllerStatus } from './controller';
import type { NavViewId, ViewId } from '../app/view-ids';
import { VIEWS, projectName, shortcutText, syncStateText } from './views';

export interface SidebarProps {
  view: ViewId;
  counts: Partial<Record<NavViewId, number>>;
  status: ControllerStatus;
  readOnly: boolean;
  onProject(): void;
  onView(view: NavViewId): void;
  onSettings(): void;
}

export function CountPill({ count }: { count: number | undefined }) {
  return count !== undefined && count > 0 ? <span className="count-pill">{count}</span> : null;
}

export function Sidebar({ view, counts, status, readOnly, onProject, onView, onSettings }: SidebarProps) {
  const shortcutUnavailable = status.shortcutState === 'unavailable';
  return (
    <aside className="sidebar">
      <div className="brand" role="group" aria-label="Pemtor Orlix">
        <picture className="brand__mark">
          <source srcSet="favicon-dark.png" media="(prefers-color-scheme: dark)" />
          <img src="favicon-light.png" width={22} height={22} alt="" />
        </picture>
        <span className="brand__text">
          <span className="brand__kicker">PEMTOR · ORLIX</span>
          <span className="brand__name">Orlix</span>
        </span>
      </div>

      <button
        type="button"
        className="project-switcher"
        title={readOnly ? '查看项目连接方式（当前服务只读）' : '打开或切换项目'}
        onClick={onProject}
      >
        <Icon name="folder" />
        <span className="project-switcher__text">
          <small>当前项目</small>
          <strong>{projectName(status.projectPath)}</strong>
        </span>
        <Icon name="chevron" className="project-switcher__chevron" />
      </button>

      <nav className="sidebar__nav" aria-label="主要视图">
        <p className="sidebar__caption">工作视图</p>
        {VIEWS.map((entry) => (
          <button
            key={entry.id}
            type="button"
            className={`nav-item${view === entry.id ? ' is-active' : ''}`}
            aria-current={view === entry.id ? 'page' : undefined}
            data-view={entry.id}
            title={entry.label}
            onClick={() => onView(entry.id)}
          >
            <Icon name={entry.icon} />
            <span className="nav-item__label">{entry.label}</span>
            <CountPill count={counts[entry.id]} />
          </button>
        ))}
      </nav>

      <div className="sidebar__status">
        <div className="status-line status-line--sync">
          <span className={`status-light status-light--${status.syncState}`} aria-hidden="true" />
          <span className="status-line__caption">文件同步</span>
          <span className="status-line__value">{syncStateText(status.syncState)}</span>
        </div>
        <div className={`status-line status-line--shortcut${shortcutUnavailable ? ' is-unavailable' : ''}`}>
          <Icon name="command" />
          <span className="status-line__caption">全局速记</span>
          <span className="status-line__value">{shortcutText(status.shortcutState, status.shortcutMessage)}</span>
        </div>
        {shortcutUnavailable && status.shortcutMessage && (
          <p className="status-line__message" title={status.shortcutMessage}>
            {status.shortcutMessage}
          </p>
        )}
      </div>

      <button type="button" className="sidebar__settings" aria-label="设置" title="设置" onClick={onSettings}>
        <Icon name="settings" />
        <span>设置</span>
      </button>
    </aside>
  );
}
