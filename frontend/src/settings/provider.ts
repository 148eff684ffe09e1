// The model provider settings: "vorn.provider-settings.v1" in local storage,
// the API key in the credential store.

import { migrateSecretField } from './migrate';
import type { SecretStore } from './secrets';
import { readJson, writeJson, type KeyValueStorage } from './storage';

export const PROVIDER_SETTINGS_KEY = 'vorn.provider-settings.v1';
export const STORAGE_REFUSED = '浏览器拒绝写入本地配置，请检查站点存储权限。';

export type Provider = 'anthropic' | 'openai';

export const PROVIDER_MODELS: Readonly<Record<Provider, readonly string[]>> = {
  anthropic: ['claude-opus-5', 'claude-fable-5'],
  openai: ['gpt-5.6-sol', 'gpt-5.6-terra'],
};

export interface ProviderSettings {
  provider: Provider;
  api_key: string;
  base_url: string;
  model: string;
  custom_models: string[];
}

/** The stored part (everything but the key), normalised. */
export function normalizeProviderSettings(value: unknown): Omit<ProviderSettings, 'api_key'> {
  const v = typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const provider: Provider = v.provider === 'openai' ? 'openai' : 'anthropic';
  const model = typeof v.model === 'string' ? v.model.trim() : '';
  const custom: string[] = [];
  if (Array.isArray(v.custom_models)) {
    for (const entry of v.custom_models) {
      if (typeof entry !== 'string') continue;
      const name = entry.trim();
      if (name !== '' && !custom.includes(name)) custom.push(name);
    }
  }
  return {
    provider,
    base_url: typeof v.base_url === 'string' ? v.base_url.trim() : '',
    model: model !== '' ? model : (PROVIDER_MODELS[provider][0] as string),
    custom_models: custom,
  };
}

export async function loadProviderSettings(storage: KeyValueStorage | null, secrets: SecretStore): Promise<ProviderSettings> {
  const leftover = await migrateSecretField(storage, PROVIDER_SETTINGS_KEY, 'api_key', secrets, 'provider-api-key');
  const stored = normalizeProviderSettings(readJson(storage, PROVIDER_SETTINGS_KEY));
  let key: string | null = null;
  try {
    key = await secrets.read('provider-api-key');
  } catch {
    key = null;
  }
  return { ...stored, api_key: key ?? leftover ?? '' };
}

/** Normalises and stores the settings; rejects with the storage text or the credential store's failure. */
export async function saveProviderSettings(
  storage: KeyValueStorage | null,
  secrets: SecretStore,
  value: Partial<ProviderSettings>,
): Promise<ProviderSettings> {
  const { api_key: apiKey = '', ...rest } = value;
  const stored = normalizeProviderSettings(rest);
  if (!writeJson(storage, PROVIDER_SETTINGS_KEY, stored)) throw new Error(STORAGE_REFUSED);
  const key = typeof apiKey === 'string' ? apiKey.trim() : '';
  await secrets.write('provider-api-key', key === '' ? null : key);
  return { ...stored, api_key: key };
}
