// The two secrets the user types into the front end (the model provider's API
// key and the reading-sync token) live in the operating system's credential
// store, reached through two desktop commands that accept only these names.
// They are never written to local storage.

export const SECRET_NAMES = ['provider-api-key', 'reading-sync-token'] as const;
export type SecretName = (typeof SECRET_NAMES)[number];

export const SECRET_GET_COMMAND = 'credential_get';
export const SECRET_SET_COMMAND = 'credential_set';

export interface SecretStore {
  /** The stored secret, or null when none is stored. */
  read(name: SecretName): Promise<string | null>;
  /** Stores the secret; null or the empty text removes it. Rejects when the store refuses. */
  write(name: SecretName, value: string | null): Promise<void>;
}

function checkName(name: string): asserts name is SecretName {
  if (!(SECRET_NAMES as readonly string[]).includes(name)) throw new Error(`unknown secret name: ${name}`);
}

export type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

/** The credential store through the desktop commands. */
export function commandSecretStore(invoke: Invoke): SecretStore {
  return {
    async read(name) {
      checkName(name);
      const value = await invoke(SECRET_GET_COMMAND, { name });
      return typeof value === 'string' && value.length > 0 ? value : null;
    },
    async write(name, value) {
      checkName(name);
      await invoke(SECRET_SET_COMMAND, { name, value: value === null || value === '' ? null : value });
    },
  };
}

/** A store without a credential store behind it (no desktop): secrets stay unset, and storing one is refused. */
export const unavailableSecretStore: SecretStore = {
  read: async () => null,
  write: async (_name, value) => {
    if (value === null || value === '') return;
    throw new Error('系统钥匙串不可用，请使用桌面版。');
  },
};
