// The settings panel: every preference of this device, the way into the
// onboarding wizard and the provider dialog, the account state of the image
// proxy, the capture migration and, on narrow windows, the bottom-navigation
// editor and the views that are not in it. Every switch and choice is written
// at once through the settings store.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { commandAvailable } from '../backend/commands';
import { backendMode, desktopInvoke } from '../backend/index';
import type { NavViewId, ViewId } from '../app/view-ids';
import { Icon } from '../look/icons';
import { useNarrowWindow } from '../look/media';
import { AccountSection } from '../settings/AccountSection';
import { settingsStore, type AppSettings } from '../settings/app-settings';
import { loadProviderSettings } from '../settings/provider';
import type { SecretStore } from '../settings/secrets';
import type { KeyValueStorage } from '../settings/storage';
import { useAppSettings } from '../settings/use-settings';
import { RadioGroup } from './RadioGroup';
import { TabEditor } from './TabEditor';
import { VIEWS } from './views';
import './settings-panel.css';

export type SettingsSection = 'general' | 'tabs';

export interface SettingsPanelProps {
  section: SettingsSection;
  view: ViewId;
  storage: KeyValueStorage | null;
  secrets: SecretStore;
  onView(view: NavViewId): void;
  onOpenWizard(): void;
  onOpenProvider(): void;
  onClose(): void;
}

const PROVIDER_LABELS = { anthropic: 'Anthropic', openai: 'OpenAI' } as const;

function Section({ id, heading, children, narrowOnly = false }: { id: string; heading: string; children: ReactNode; narrowOnly?: boolean }) {
  return (
    <section className={`settings-section${narrowOnly ? ' settings-section--narrow' : ''}`} data-section={id} aria-label={heading}>
      <h3>{heading}</h3>
      {children}
    </section>
  );
}

function Switch({ label, name, checked, text, onChange }: { label: string; name?: string; checked: boolean; text: string; onChange(on: boolean): void }) {
  return (
    <div className="settings-row">
      <label className="settings-switch">
        <span className="settings-switch__label">{label}</span>
        <input type="checkbox" role="switch" aria-label={name ?? label} checked={checked} onChange={(event) => onChange(event.target.checked)} />
        <span className="settings-switch__track" aria-hidden="true" />
      </label>
      <p className="settings-row__text">{text}</p>
    </div>
  );
}

function CaptureMigration() {
  const [running, setRunning] = useState(false);
  const [report, setReport] = useState<string | null>(null);
  const run = async () => {
    setRunning(true);
    try {
      const answer = (await desktopInvoke('capture_migrate_inbox')) as { migrated?: unknown; archived_to?: unknown } | null;
      const migrated = typeof answer?.migrated === 'number' ? answer.migrated : 0;
      const archived = typeof answer?.archived_to === 'string' ? answer.archived_to : '';
      const name = archived.replace(/\\/g, '/').split('/').filter(Boolean).pop() ?? '';
      setReport(migrated > 0 ? `已迁移 ${migrated} 条随记到收件箱，原文件改名 ${name}` : '没有需要迁移的随记（inbox.md 不存在或为空）');
    } catch (failure) {
      setReport(`迁移失败：${failure instanceof Error ? failure.message : String(failure)}`);
    } finally {
      setRunning(false);
    }
  };
  return (
    <div className="settings-row">
      <div className="settings-row__head">
        <strong>把旧随记（inbox.md）并入收件箱</strong>
        <button type="button" className="button button--small" disabled={running} onClick={() => void run()}>
          {running ? '迁移中…' : '立即迁移'}
        </button>
      </div>
      <p className="settings-row__text">
        随记的事实源已迁入阅读库（与文章同库、随同步）。执行后 ~/.vorn/inbox.md 里的每一条都会成为收件箱随记，原文件改名留档；重复执行是安全的。
      </p>
      {report && (
        <p className="settings-row__report" role="status">
          {report}
        </p>
      )}
    </div>
  );
}

export function SettingsPanel(props: SettingsPanelProps) {
  const { section, onClose } = props;
  const settings = useAppSettings();
  const narrow = useNarrowWindow();
  const panel = useRef<HTMLElement>(null);
  const [provider, setProvider] = useState<string | null>(null);
  const update = (patch: Partial<AppSettings>) => settingsStore().update(patch);

  useEffect(() => {
    let live = true;
    void loadProviderSettings(props.storage, props.secrets).then(
      (loaded) => live && setProvider(loaded.api_key !== '' ? `${PROVIDER_LABELS[loaded.provider]} · ${loaded.model}` : null),
      () => live && setProvider(null),
    );
    return () => {
      live = false;
    };
  }, [props.storage, props.secrets]);

  const latestClose = useRef(onClose);
  latestClose.current = onClose;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && !event.isComposing) latestClose.current();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    if (section === 'tabs') panel.current?.querySelector('[data-section="tabs"]')?.scrollIntoView({ block: 'start' });
    else panel.current?.focus();
  }, [section]);

  const migration = backendMode() === 'desktop' && commandAvailable('capture_migrate_inbox');
  const order = settings.mobileTabBar.order;
  const exportPreview = settings.exportNaming === 'custom' ? `${settings.exportPrefix}文章标题${settings.exportSuffix}` : null;

  return (
    <>
      {!narrow && <div className="settings-scrim" aria-hidden="true" onMouseDown={onClose} />}
      <aside
        ref={panel}
        className="settings-panel"
        role="dialog"
        aria-modal={narrow ? undefined : 'true'}
        aria-label="设置"
        data-section={section}
        tabIndex={-1}
      >
        <header className="settings-panel__header">
          <h2>设置</h2>
          <button type="button" className="icon-button" aria-label="关闭设置" onClick={onClose}>
            <Icon name="close" />
          </button>
        </header>

        <Section id="wizard" heading="首次使用？">
          <div className="settings-row">
            <div className="settings-row__head">
              <strong>打开引导向导</strong>
              <button type="button" className="button button--small" onClick={props.onOpenWizard}>
                打开引导向导
              </button>
            </div>
            <p className="settings-row__text">用 5 步走一遍项目、扫描、agent 接入与对账。没有开机强推，随时可以跳过，也可以以后从这里再次打开。</p>
          </div>
        </Section>

        <Section id="confirmation" heading="操作确认">
          <Switch
            label="勾选完成前先确认"
            checked={settings.confirmCompletion}
            onChange={(confirmCompletion) => update({ confirmCompletion })}
            text="点卡片上的勾选框时弹出确认，回车完成、Esc 取消，避免误点直接写入文件。严格模式下始终需要填写结局说明，不受此项影响。"
          />
        </Section>

        <Section id="clipboard" heading="剪贴板">
          <Switch
            label="读取剪贴板识别链接"
            checked={settings.clipboardImport}
            onChange={(clipboardImport) => update({ clipboardImport })}
            text="进入阅读视图时会读取一次剪贴板，只识别其中的 http(s) 链接，用来询问是否导入阅读库。复制的其他文字不会被保存，也不会上传。 关闭后不再自动读取剪贴板：复制链接后自动发现并导入文章的功能会失效，需要在阅读视图里手动粘贴链接。"
          />
        </Section>

        <Section id="export" heading="另存为命名">
          <RadioGroup
            label="另存为命名"
            caption="导出目录与文件名"
            value={settings.exportNaming}
            onChange={(exportNaming) => update({ exportNaming })}
            options={[
              { value: 'product-suffix', label: '带产品后缀', note: '「标题 - Pemtor Orlix」，导出的目录与文件一眼认出出处。' },
              { value: 'plain', label: '仅标题', note: '不加任何前后缀。' },
              { value: 'custom', label: '自定义', note: '用下面的前缀 / 后缀，可只用其一；都留空等同「仅标题」。' },
            ]}
          />
          {exportPreview !== null && (
            <div className="settings-affixes" role="group" aria-label="自定义前后缀">
              <label>
                <span>前缀（加在最前）</span>
                <input value={settings.exportPrefix} onChange={(event) => update({ exportPrefix: event.target.value })} />
              </label>
              <label>
                <span>后缀（加在最后）</span>
                <input
                  value={settings.exportSuffix}
                  placeholder="例如： (Pemtor Orlix)"
                  onChange={(event) => update({ exportSuffix: event.target.value })}
                />
              </label>
              <p className="settings-affixes__preview">
                预览：<span className="mono">{exportPreview}</span>
              </p>
            </div>
          )}
        </Section>

        <Section id="image-proxy" heading="图片代理">
          <p className="settings-radio__caption">X（推特）文章图片回源</p>
          <p className="settings-row__text">
            在部分网络下，X 帖子里的图片服务器无法直接连上，文章会存成没有图片的样子。登录后，图片下载会经由我们自己的图片代理；未登录时只尝试直连和公共兜底，下载失败的图片保留原始链接。
          </p>
          <AccountSection />
        </Section>

        <Section id="density" heading="布局密度">
          <RadioGroup
            label="界面密度"
            caption="界面密度"
            value={settings.density}
            onChange={(density) => update({ density })}
            options={[
              { value: 'normal', label: '正常', note: '默认布局，留白与丝带齐全。' },
              { value: 'medium', label: '中等', note: '同样的构图，间距收紧一档。' },
              { value: 'efficient', label: '效率', note: '去掉装饰与居中留白，信息密度最高。' },
            ]}
          />
        </Section>

        <Section id="sessions" heading="打开会话">
          <RadioGroup
            label="打开会话"
            caption="AI 会话链接的打开方式"
            value={settings.openSession}
            onChange={(openSession) => update({ openSession })}
            options={[
              { value: 'reuse', label: '复用同一窗口', note: '在 VoRn 自带的窗口里打开 ZEB，再次打开时切换会话，不新开标签页。', isDefault: true },
              { value: 'new-tab', label: '每次新开标签页', note: '用系统默认浏览器打开。' },
              { value: 'reuse-existing', label: '复用已打开的 ZEB 标签页', note: 'Firefox 扩展会定位已打开的 ZEB 标签页；扩展不可用时回退为复用同一窗口。' },
            ]}
          />
        </Section>

        <Section id="semantic" heading="语义对账">
          <div className="settings-row">
            <div className="settings-row__head">
              <strong>模型提供方</strong>
              <button type="button" className="button button--small" onClick={props.onOpenProvider}>
                配置模型…
              </button>
            </div>
            <p className="settings-row__text settings-provider">{provider ?? '尚未配置密钥；语义对账保持关闭。'}</p>
          </div>
        </Section>

        {migration && (
          <Section id="capture-migration" heading="随记迁移">
            <CaptureMigration />
          </Section>
        )}

        <Section id="image-preview" heading="图片预览">
          <Switch
            label="点击图片外区域关闭"
            name="点击图片外区域关闭图片预览"
            checked={settings.lightboxOutsideClose}
            onChange={(lightboxOutsideClose) => update({ lightboxOutsideClose })}
            text="阅读页点开大图后，点图片外的深色区域即关闭预览。关闭此项后，预览支持双指捏合与双击缩放、拖动查看细节，只能用右上角 ✕ 或 Esc 关闭，缩放手势不会误触。"
          />
        </Section>

        <Section id="analytics" heading="使用统计">
          <Switch
            label="发送匿名使用统计"
            checked={settings.usageAnalytics}
            onChange={(usageAnalytics) => update({ usageAnalytics })}
            text="只发送打开了哪个视图、用了哪些功能，以及版本号、系统和屏幕尺寸，用来判断哪些界面最常用。不发送任务内容、文件路径或项目名，不设 Cookie、不记录身份。"
          />
        </Section>

        <Section id="tabs" heading="底部导航栏" narrowOnly>
          <TabEditor
            order={order}
            tabStyle={settings.mobileTabStyle}
            onOrder={(next) => update({ mobileTabBar: { order: next, version: 1 } })}
            onStyle={(mobileTabStyle) => update({ mobileTabStyle })}
          />
        </Section>

        <Section id="more-views" heading="更多视图" narrowOnly>
          <p className="settings-hint">底部导航栏只放最常用的几项，其余视图从这里进入。</p>
          <div className="more-views">
            {VIEWS.filter((v) => !order.includes(v.id)).map((v) => (
              <button
                key={v.id}
                type="button"
                className={`more-views__item${props.view === v.id ? ' is-active' : ''}`}
                aria-current={props.view === v.id ? 'page' : undefined}
                onClick={() => props.onView(v.id)}
              >
                <Icon name={v.icon} />
                <span>{v.label}</span>
              </button>
            ))}
          </div>
        </Section>

        <p className="settings-panel__note">这些偏好只保存在本机，不会写入任何项目文件。</p>
      </aside>
    </>
  );
}
