// The reading-sync configuration: the server address under
// "orlix-sync-config", the token in the credential store.

import { migrateSecretField } from './migrate';
import type { SecretStore } from './secrets';
import { readJson, removeKey, writeJson, type KeyValueStorage } from './storage';

export const SYNC_CONFIG_KEY = 'orlix-sync-config';

export interface SyncConfig {
  base: string;
  token: string;
}

/** The configuration when both the address and the token are set, else null. */
export async function loadSyncConfig(storage: KeyValueStorage | null, secrets: SecretStore): Promise<SyncConfig | null> {
  const leftover = await migrateSecretField(storage, SYNC_CONFIG_KEY, 'token', secrets, 'reading-sync-token');
  const stored = readJson(storage, SYNC_CONFIG_KEY);
  const base =
    typeof stored === 'object' && stored !== null && typeof (stored as { base?: unknown }).base === 'string'
      ? (stored as { base: string }).base.trim()
      : '';
  let token: string | null = null;
  try {
    token = await secrets.read('reading-sync-token');
  } catch {
    token = null;
  }
  token = (token ?? leftover ?? '').trim();
  return base !== '' && token !== '' ? { base, token } : null;
}

export async function saveSyncConfig(storage: KeyValueStorage | null, secrets: SecretStore, config: SyncConfig): Promise<SyncConfig> {
  const base = config.base.trim();
  const token = config.token.trim();
  await secrets.write('reading-sync-token', token === '' ? null : token);
  writeJson(storage, SYNC_CONFIG_KEY, { base });
  return { base, token };
}

export async function clearSyncConfig(storage: KeyValueStorage | null, secrets: SecretStore): Promise<void> {
  removeKey(storage, SYNC_CONFIG_KEY);
  await secrets.write('reading-sync-token', null);
}
