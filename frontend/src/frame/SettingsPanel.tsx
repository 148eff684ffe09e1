// The settings panel's frame; its sections arrive with their own work.

import { Icon } from '../look/icons';

export type SettingsSection = 'general' | 'tabs';

export function SettingsPanel({ section, onClose }: { section: SettingsSection; onClose(): void }) {
  return (
    <aside className="settings-panel" role="dialog" aria-label="设置" data-section={section}>
      <header className="settings-panel__header">
        <h2>设置</h2>
        <button type="button" className="icon-button" aria-label="关闭设置" onClick={onClose}>
          <Icon name="close" />
        </button>
      </header>
      <p className="settings-panel__note">这些偏好只保存在本机，不会写入任何项目文件。</p>
    </aside>
  );
}
