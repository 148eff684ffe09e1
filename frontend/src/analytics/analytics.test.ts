import { describe, expect, it } from 'vitest';
import { createAnalytics, systemName, type AnalyticsEnvironment } from './analytics';

function setup(options: { endpoint?: string; automated?: boolean; enabled?: () => boolean } = {}) {
  const sent: { url: string; body: Record<string, unknown> }[] = [];
  const env: AnalyticsEnvironment = {
    post: async (url, body) => void sent.push({ url, body: JSON.parse(body) }),
    desktop: true,
    userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15',
    language: 'zh-CN',
    screen: { width: 1920, height: 1080 },
    automated: options.automated ?? false,
    enabled: options.enabled ?? (() => true),
  };
  const analytics = createAnalytics(
    { endpoint: options.endpoint ?? 'https://collector.invalid/api/send', website: 'site-uuid', version: '0.1.2' },
    env,
  );
  return { analytics, sent };
}

describe('usage analytics', () => {
  it('posts page views and feature events with the fixed fields', () => {
    const { analytics, sent } = setup();
    analytics.pageView('/goal');
    analytics.track('settings_open');
    expect(sent).toEqual([
      {
        url: 'https://collector.invalid/api/send',
        body: {
          type: 'event',
          payload: { website: 'site-uuid', hostname: 'desktop-linux', language: 'zh-CN', screen: '1920x1080', tag: '0.1.2', url: '/goal', title: '/goal' },
        },
      },
      {
        url: 'https://collector.invalid/api/send',
        body: {
          type: 'event',
          payload: { website: 'site-uuid', hostname: 'desktop-linux', language: 'zh-CN', screen: '1920x1080', tag: '0.1.2', url: '/goal', name: 'settings_open' },
        },
      },
    ]);
  });

  it('sends nothing for the page already shown', () => {
    const { analytics, sent } = setup();
    analytics.pageView('/goal');
    analytics.pageView('/goal');
    expect(sent).toHaveLength(1);
  });

  it('follows the page while reporting is off and sends nothing then', () => {
    let enabled = false;
    const { analytics, sent } = setup({ enabled: () => enabled });
    analytics.pageView('/goal');
    analytics.pageView('/ai');
    analytics.track('task_complete');
    expect(sent).toEqual([]);
    enabled = true;
    analytics.track('task_reopen');
    expect(sent[0]!.body).toMatchObject({ payload: { url: '/ai', name: 'task_reopen' } });
  });

  it('sends nothing under a test driver or without a collector address', () => {
    for (const options of [{ automated: true }, { endpoint: '' }]) {
      const { analytics, sent } = setup(options);
      analytics.pageView('/goal');
      analytics.track('settings_open');
      expect(sent).toEqual([]);
    }
  });

  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'linux'],
    ['curl/8', 'other'],
  ])('%s is %s', (agent, name) => {
    expect(systemName(agent)).toBe(name);
  });
});
