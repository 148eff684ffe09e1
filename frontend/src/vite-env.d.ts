/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** The analytics collector's address; empty (the default) sends nothing. */
  readonly VITE_ANALYTICS_ENDPOINT?: string;
  /** The site identifier the collector knows this application by. */
  readonly VITE_ANALYTICS_SITE_ID?: string;
  /** The reading-sync server offered by default; empty by default. */
  readonly VITE_DEFAULT_SYNC_SERVER?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
