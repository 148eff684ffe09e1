import { describe, expect, it } from 'vitest';
import { loadProviderSettings, normalizeProviderSettings, PROVIDER_SETTINGS_KEY, saveProviderSettings, STORAGE_REFUSED } from './provider';
import { commandSecretStore, type SecretName, type SecretStore } from './secrets';
import { clearSyncConfig, loadSyncConfig, saveSyncConfig, SYNC_CONFIG_KEY } from './sync-config';
import { memoryStorage } from './storage';

/** A credential store in memory; `refuse` makes every write fail as a locked keyring does. */
function keyring(initial: Partial<Record<SecretName, string>> = {}, refuse = false): SecretStore & { items: Map<string, string> } {
  const items = new Map(Object.entries(initial) as [string, string][]);
  return {
    items,
    async read(name) {
      return items.get(name) ?? null;
    },
    async write(name, value) {
      if (refuse) throw new Error('The keyring is locked');
      if (value === null || value === '') items.delete(name);
      else items.set(name, value);
    },
  };
}

describe('provider settings', () => {
  it('reads an unknown provider and a blank model as the defaults', () => {
    expect(normalizeProviderSettings({ provider: 'gemini', model: '  ' })).toEqual({
      provider: 'anthropic',
      base_url: '',
      model: 'claude-opus-5',
      custom_models: [],
    });
    expect(normalizeProviderSettings({ provider: 'openai', base_url: ' https://llm.local/v1 ', custom_models: [' a ', 'a', '', 3, 'b'] })).toEqual({
      provider: 'openai',
      base_url: 'https://llm.local/v1',
      model: 'gpt-5.6-sol',
      custom_models: ['a', 'b'],
    });
  });

  it('keeps the key in the credential store and never in local storage', async () => {
    const storage = memoryStorage();
    const secrets = keyring();
    const saved = await saveProviderSettings(storage, secrets, { provider: 'openai', api_key: ' sk-123 ', model: 'gpt-5.6-terra' });
    expect(saved.api_key).toBe('sk-123');
    expect(secrets.items.get('provider-api-key')).toBe('sk-123');
    expect(storage.dump()[PROVIDER_SETTINGS_KEY]).not.toContain('sk-123');
    expect(await loadProviderSettings(storage, secrets)).toEqual({ ...saved });
  });

  it('reports a refused local write and a refused credential write', async () => {
    await expect(saveProviderSettings(memoryStorage({}, 5), keyring(), { api_key: 'k' })).rejects.toThrow(STORAGE_REFUSED);
    await expect(saveProviderSettings(memoryStorage(), keyring({}, true), { api_key: 'k' })).rejects.toThrow('The keyring is locked');
  });

  it('moves an old key out of local storage once the store took it', async () => {
    const storage = memoryStorage({ [PROVIDER_SETTINGS_KEY]: JSON.stringify({ provider: 'openai', api_key: 'sk-old', model: 'm' }) });
    const secrets = keyring();
    const loaded = await loadProviderSettings(storage, secrets);
    expect(loaded).toMatchObject({ provider: 'openai', api_key: 'sk-old', model: 'm' });
    expect(secrets.items.get('provider-api-key')).toBe('sk-old');
    expect(JSON.parse(storage.dump()[PROVIDER_SETTINGS_KEY]!)).toEqual({ provider: 'openai', model: 'm' });
  });

  it('keeps the old copy when the store refuses it', async () => {
    const stored = JSON.stringify({ provider: 'openai', api_key: 'sk-old' });
    const storage = memoryStorage({ [PROVIDER_SETTINGS_KEY]: stored });
    const loaded = await loadProviderSettings(storage, keyring({}, true));
    expect(loaded.api_key).toBe('sk-old');
    expect(storage.dump()[PROVIDER_SETTINGS_KEY]).toBe(stored);
  });
});

describe('sync configuration', () => {
  it('counts only when both the address and the token are set', async () => {
    const storage = memoryStorage({ [SYNC_CONFIG_KEY]: JSON.stringify({ base: 'https://sync.local' }) });
    expect(await loadSyncConfig(storage, keyring())).toBeNull();
    expect(await loadSyncConfig(storage, keyring({ 'reading-sync-token': '   ' }))).toBeNull();
    expect(await loadSyncConfig(storage, keyring({ 'reading-sync-token': ' t0k ' }))).toEqual({ base: 'https://sync.local', token: 't0k' });
    expect(await loadSyncConfig(memoryStorage(), keyring({ 'reading-sync-token': 't' }))).toBeNull();
  });

  it('saves the trimmed address locally and the token in the store, and clears both', async () => {
    const storage = memoryStorage();
    const secrets = keyring();
    await saveSyncConfig(storage, secrets, { base: ' https://sync.local ', token: ' t0k ' });
    expect(JSON.parse(storage.dump()[SYNC_CONFIG_KEY]!)).toEqual({ base: 'https://sync.local' });
    expect(secrets.items.get('reading-sync-token')).toBe('t0k');
    await clearSyncConfig(storage, secrets);
    expect(storage.dump()).toEqual({});
    expect(secrets.items.size).toBe(0);
  });

  it('does not write the address when the token could not be stored', async () => {
    const storage = memoryStorage();
    await expect(saveSyncConfig(storage, keyring({}, true), { base: 'https://sync.local', token: 't' })).rejects.toThrow();
    expect(storage.dump()).toEqual({});
  });

  it('moves an old token out of local storage', async () => {
    const storage = memoryStorage({ [SYNC_CONFIG_KEY]: JSON.stringify({ base: 'https://sync.local', token: 'old' }) });
    const secrets = keyring();
    expect(await loadSyncConfig(storage, secrets)).toEqual({ base: 'https://sync.local', token: 'old' });
    expect(JSON.parse(storage.dump()[SYNC_CONFIG_KEY]!)).toEqual({ base: 'https://sync.local' });
  });
});

describe('the credential commands', () => {
  it('send only the two names and map an empty value to removal', async () => {
    const calls: [string, Record<string, unknown>][] = [];
    const store = commandSecretStore(async (cmd, args) => {
      calls.push([cmd, args]);
      return cmd === 'credential_get' ? '' : null;
    });
    expect(await store.read('reading-sync-token')).toBeNull();
    await store.write('provider-api-key', '');
    await expect(store.read('session-cookie' as SecretName)).rejects.toThrow('unknown secret name');
    expect(calls).toEqual([
      ['credential_get', { name: 'reading-sync-token' }],
      ['credential_set', { name: 'provider-api-key', value: null }],
    ]);
  });
});
