// Usage analytics: which views are opened and a few feature uses, posted to
// the maker's collector unless the user turned it off or a test driver
// controls the webview. The collector address and the site identifier are
// build settings; an empty address means nothing is ever sent. No task text,
// path, project name or identity is part of an event.

export const APP_VERSION = '0.1.2';

export interface AnalyticsConfig {
  /** The collector's full address (…/api/send); empty sends nothing. */
  endpoint: string;
  website: string;
  version: string;
}

export interface AnalyticsEnvironment {
  post(url: string, body: string): Promise<unknown>;
  desktop: boolean;
  userAgent: string;
  language: string;
  screen: { width: number; height: number };
  automated: boolean;
  /** The `usageAnalytics` setting, read at the moment of sending. */
  enabled(): boolean;
}

export function systemName(userAgent: string): string {
  if (userAgent.includes('Mac')) return 'macos';
  if (userAgent.includes('Win')) return 'windows';
  if (userAgent.includes('Linux')) return 'linux';
  return 'other';
}

export interface Analytics {
  pageView(path: string, title?: string): void;
  track(name: string, data?: Record<string, unknown>): void;
  currentPage(): string;
}

export function createAnalytics(config: AnalyticsConfig, env: AnalyticsEnvironment): Analytics {
  let page = '/';

  const send = (payload: Record<string, unknown>) => {
    if (config.endpoint === '' || env.automated || !env.enabled()) return;
    const body = {
      type: 'event',
      payload: {
        website: config.website,
        hostname: `${env.desktop ? 'desktop' : 'web'}-${systemName(env.userAgent)}`,
        language: env.language,
        screen: `${env.screen.width}x${env.screen.height}`,
        tag: config.version,
        ...payload,
      },
    };
    try {
      void env.post(config.endpoint, JSON.stringify(body)).catch(() => {});
    } catch {
      // an unreachable collector changes nothing
    }
  };

  return {
    pageView(path, title) {
      if (path === page && title === undefined) return;
      page = path;
      send({ url: path, title: title ?? path });
    },
    track(name, data) {
      send(data === undefined ? { url: page, name } : { url: page, name, data });
    },
    currentPage: () => page,
  };
}
