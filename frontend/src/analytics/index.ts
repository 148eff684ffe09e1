import { settingsStore } from '../settings/app-settings';
import { APP_VERSION, createAnalytics, type Analytics } from './analytics';

let shared: Analytics | null = null;

/** The page's analytics reporter. */
export function analytics(desktop: boolean): Analytics {
  if (!shared) {
    shared = createAnalytics(
      {
        endpoint: import.meta.env.VITE_ANALYTICS_ENDPOINT ?? '',
        website: import.meta.env.VITE_ANALYTICS_SITE_ID ?? '',
        version: APP_VERSION,
      },
      {
        post: (url, body) =>
          fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body, keepalive: true }),
        desktop,
        userAgent: navigator.userAgent,
        language: navigator.language,
        screen: { width: window.screen.width, height: window.screen.height },
        automated: navigator.webdriver === true,
        enabled: () => settingsStore().read().usageAnalytics,
      },
    );
  }
  return shared;
}
