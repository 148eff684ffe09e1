// Moving a secret that an older version kept in local storage into the
// credential store. The old copy is removed only after the store took it.

import type { SecretName, SecretStore } from './secrets';
import { readJson, writeJson, type KeyValueStorage } from './storage';

/**
 * When the value under `key` still holds `field`, moves it to the credential
 * store and rewrites the value without it. Returns the secret that was found
 * (whether or not the move succeeded), or null when there was none.
 */
export async function migrateSecretField(
  storage: KeyValueStorage | null,
  key: string,
  field: string,
  secrets: SecretStore,
  name: SecretName,
): Promise<string | null> {
  const stored = readJson(storage, key);
  if (typeof stored !== 'object' || stored === null || Array.isArray(stored) || !(field in stored)) return null;
  const record = stored as Record<string, unknown>;
  const secret = typeof record[field] === 'string' ? (record[field] as string) : '';
  if (secret.trim() !== '') {
    try {
      await secrets.write(name, secret);
    } catch {
      return secret; // kept where it was; tried again next time
    }
  }
  const { [field]: _removed, ...rest } = record;
  writeJson(storage, key, rest);
  return secret.trim() === '' ? null : secret;
}
