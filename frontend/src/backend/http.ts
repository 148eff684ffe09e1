// Requests to the command-line tool's HTTP project service (browser use).

import { HttpError } from './errors';

export interface HttpCapabilities {
  writable: boolean;
  project: unknown;
}

/** The service base: the `api` query parameter without one trailing "/", else the page origin + "/api/v1". */
export function serviceBase(location: { search: string; origin: string }): string {
  const api = new URLSearchParams(location.search).get('api');
  if (api !== null && api !== '') return api.endsWith('/') ? api.slice(0, -1) : api;
  return `${location.origin}/api/v1`;
}

export type FetchLike = (url: string, init?: { method?: string; headers?: Record<string, string>; body?: string }) => Promise<{
  ok: boolean;
  status: number;
  text(): Promise<string>;
}>;

/** One request; non-2xx answers fail with `HttpError` carrying the service's `error` text. */
export async function httpRequest(
  fetchImpl: FetchLike,
  base: string,
  path: string,
  options: { method?: string; body?: unknown } = {},
): Promise<unknown> {
  const init: { method: string; headers?: Record<string, string>; body?: string } = { method: options.method ?? 'GET' };
  if (options.body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(options.body);
  }
  const response = await fetchImpl(base + path, init);
  const text = await response.text();
  const value: unknown = text === '' ? null : JSON.parse(text);
  if (!response.ok) {
    const message =
      typeof value === 'object' && value !== null && !Array.isArray(value) && 'error' in value
        ? String((value as { error: unknown }).error)
        : `请求失败（HTTP ${response.status}）`;
    throw new HttpError(message, response.status);
  }
  return value;
}

/** GET {base}/health: the service's capabilities, or null when there is no usable service. */
export async function probeService(fetchImpl: FetchLike, base: string): Promise<HttpCapabilities | null> {
  try {
    const response = await fetchImpl(`${base}/health`);
    if (!response.ok) return null;
    const body = JSON.parse(await response.text()) as unknown;
    if (typeof body !== 'object' || body === null || (body as { ok?: unknown }).ok !== true) return null;
    const health = body as { read_only?: unknown; project?: unknown };
    return { writable: health.read_only !== true, project: health.project ?? null };
  } catch {
    return null;
  }
}
