// The view table of the main window and the texts of the sidebar.

import type { IconName } from '../look/icons';
import type { ShortcutState, SyncState } from '../app/phases';
import type { NavViewId, ViewId } from '../app/view-ids';

export interface ViewEntry {
  id: NavViewId;
  label: string;
  icon: IconName;
}

export const VIEWS: readonly ViewEntry[] = [
  { id: 'overview', label: '总览', icon: 'target' },
  { id: 'reading', label: '收件箱', icon: 'inbox' },
  { id: 'workspaces', label: '工作空间', icon: 'board' },
  { id: 'goal', label: '目标', icon: 'target' },
  { id: 'quadrant', label: '象限', icon: 'grid' },
  { id: 'ai', label: 'AI', icon: 'sparkle' },
  { id: 'review', label: '扫描与历史', icon: 'folder' },
  { id: 'contract', label: '规范', icon: 'settings' },
];

export const CAPTURE_VIEW_LABEL = '随记分拣';

export function viewLabel(id: ViewId): string {
  return id === 'capture' ? CAPTURE_VIEW_LABEL : (VIEWS.find((v) => v.id === id)?.label ?? id);
}

/**
 * The project name of the switcher: the last non-empty path component after
 * backslashes become slashes and a trailing "/VORN.md" (any case) is removed;
 * "当前项目" when nothing is left, "未选择项目" without a project.
 */
export function projectName(path: string | null | undefined): string {
  if (path === null || path === undefined) return '未选择项目';
  const normal = path.replace(/\\/g, '/').replace(/\/vorn\.md$/i, '');
  const parts = normal.split('/').filter((part) => part.length > 0);
  return parts.length > 0 ? (parts[parts.length - 1] as string) : '当前项目';
}

/**
 * The global capture shortcut as Linux users write it. The shell registers
 * Super+Shift+Space.
 */
export const SHORTCUT_TEXT = 'Super+Shift+Space';

export function syncStateText(state: SyncState): string {
  if (state === 'watching') return '正在监听';
  if (state === 'error') return '需要处理';
  return '等待项目';
}

export function shortcutText(state: ShortcutState, message: string | null | undefined): string {
  if (state !== 'unavailable') return SHORTCUT_TEXT;
  return message ? '快捷键冲突' : '快捷键不可用';
}
