// The model-provider dialog: provider, API key (kept in the credential
// store), address, current model and the local catalogue of custom models.
// Nothing here sends a request anywhere.

import { useEffect, useRef, useState } from 'react';
import { Dialog } from '../ui/Dialog';
import { isSubmitEnter } from '../ui/ime';
import { PROVIDER_MODELS, loadProviderSettings, saveProviderSettings, type Provider, type ProviderSettings } from './provider';
import type { SecretStore } from './secrets';
import type { KeyValueStorage } from './storage';

/** The suggestions of the model field: the provider's built-in models, then the custom ones, without repeats. */
export function modelSuggestions(provider: Provider, custom: readonly string[]): string[] {
  return [...new Set([...PROVIDER_MODELS[provider], ...custom])];
}

/** The model after switching provider: a built-in model of the old provider becomes the new one's first. */
export function modelAfterSwitch(from: Provider, to: Provider, model: string): string {
  return PROVIDER_MODELS[from].includes(model) ? (PROVIDER_MODELS[to][0] as string) : model;
}

/** Adding the typed model to the catalogue: the new settings and the status line. */
export function addModel(settings: ProviderSettings): { settings: ProviderSettings; status: string } {
  const model = settings.model.trim();
  if (model === '') return { settings, status: '先输入要加入目录的模型 ID。' };
  if (modelSuggestions(settings.provider, settings.custom_models).includes(model)) {
    return { settings, status: '这个模型已经在当前目录中。' };
  }
  return {
    settings: { ...settings, model, custom_models: [...settings.custom_models, model] },
    status: `已把 ${model} 加入本地目录。`,
  };
}

export interface ProviderDialogProps {
  storage: KeyValueStorage | null;
  secrets: SecretStore;
  onClose(): void;
  onSaved?(settings: ProviderSettings): void;
}

export function ProviderDialog({ storage, secrets, onClose, onSaved }: ProviderDialogProps) {
  const [settings, setSettings] = useState<ProviderSettings | null>(null);
  const [catalogStatus, setCatalogStatus] = useState('');
  const [addStatus, setAddStatus] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const providerField = useRef<HTMLSelectElement>(null);

  useEffect(() => {
    let live = true;
    void loadProviderSettings(storage, secrets).then((loaded) => {
      if (live) setSettings(loaded);
    });
    return () => {
      live = false;
    };
  }, [storage, secrets]);

  useEffect(() => {
    if (settings !== null) providerField.current?.focus();
  }, [settings === null]);

  const patch = (next: Partial<ProviderSettings>) => setSettings((current) => (current ? { ...current, ...next } : current));

  const save = async () => {
    if (!settings || settings.model.trim() === '' || saving) return;
    setSaving(true);
    setError(null);
    try {
      const saved = await saveProviderSettings(storage, secrets, { ...settings, model: settings.model.trim() });
      onSaved?.(saved);
      onClose();
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
      setSaving(false);
    }
  };

  return (
    <Dialog label="模型提供方设置" className="provider-dialog" onClose={onClose}>
      <header className="provider-dialog__header">
        <h2>模型提供方设置</h2>
        <span className="provider-dialog__tag">仅存于此设备</span>
      </header>
      {settings === null ? (
        <p className="provider-dialog__loading">正在读取…</p>
      ) : (
        <form
          className="provider-dialog__form"
          onSubmit={(event) => {
            event.preventDefault();
            void save();
          }}
          onKeyDown={(event) => {
            if (event.key !== 'Enter' || !(event.target instanceof HTMLInputElement)) return;
            event.preventDefault();
            if (isSubmitEnter(event)) void save();
          }}
        >
          <label className="provider-field">
            <span>提供方</span>
            <select
              ref={providerField}
              value={settings.provider}
              onChange={(event) => {
                const to = event.target.value as Provider;
                patch({ provider: to, model: modelAfterSwitch(settings.provider, to, settings.model) });
              }}
            >
              <option value="anthropic">Anthropic</option>
              <option value="openai">OpenAI</option>
            </select>
          </label>
          <label className="provider-field">
            <span>API 密钥</span>
            <input
              type="password"
              placeholder="输入 API 密钥，或留空使用环境认证"
              autoComplete="new-password"
              spellCheck={false}
              value={settings.api_key}
              onChange={(event) => patch({ api_key: event.target.value })}
            />
          </label>
          <details className="provider-custom">
            <summary>自定义设置</summary>
            <label className="provider-field">
              <span>API 地址</span>
              <input
                type="url"
                placeholder="提供方默认"
                spellCheck={false}
                value={settings.base_url}
                onChange={(event) => patch({ base_url: event.target.value })}
              />
            </label>
          </details>
          <fieldset className="provider-catalog">
            <legend>模型目录</legend>
            <div className="provider-catalog__row">
              <button
                type="button"
                className="button button--small"
                onClick={() => setCatalogStatus(`已载入 ${PROVIDER_MODELS[settings.provider].length} 个内置模型；远程目录将在后端接线后启用。`)}
              >
                获取可用模型
              </button>
              {catalogStatus && <span className="provider-status" role="status">{catalogStatus}</span>}
            </div>
            <label className="provider-field">
              <span>当前模型</span>
              <input
                list="provider-model-suggestions"
                placeholder="输入或选择模型 ID"
                spellCheck={false}
                value={settings.model}
                onChange={(event) => patch({ model: event.target.value })}
              />
              <datalist id="provider-model-suggestions">
                {modelSuggestions(settings.provider, settings.custom_models).map((model) => (
                  <option key={model} value={model} />
                ))}
              </datalist>
            </label>
            <p className="provider-note">
              <strong>目录说明</strong> 模型选择器中将不显示任何模型；目录外 ID 仍可直接发送。
            </p>
            {settings.custom_models.length > 0 && (
              <ul className="provider-chips" aria-label="自定义模型">
                {settings.custom_models.map((model) => (
                  <li key={model} className="provider-chip mono">
                    {model}
                  </li>
                ))}
              </ul>
            )}
            <div className="provider-catalog__row">
              <button
                type="button"
                className="button button--small"
                onClick={() => {
                  const result = addModel(settings);
                  setSettings(result.settings);
                  setAddStatus(result.status);
                }}
              >
                添加模型
              </button>
              {addStatus && <span className="provider-status" role="status">{addStatus}</span>}
            </div>
          </fieldset>
          {error && (
            <p className="provider-error" role="alert">
              {error}
            </p>
          )}
          <footer className="provider-dialog__actions">
            <button type="button" className="button" onClick={onClose}>
              取消
            </button>
            <button type="submit" className="button button--solid" disabled={settings.model.trim() === '' || saving}>
              保存
            </button>
          </footer>
        </form>
      )}
    </Dialog>
  );
}
