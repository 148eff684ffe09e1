// Per-project choices in local storage ({project} is the project path as the
// snapshot gives it). A missing, unreadable or mistyped value reads as the
// empty result; write failures are ignored.

import { readJson, writeJson, type KeyValueStorage } from './storage';

export const looseSourcesKey = (project: string) => `vorn.loose-sources.v1:${project}`;
export const sourceEnrollmentKey = (project: string) => `vorn.source-enrollment.v1:${project}`;
export const newSourceKey = (project: string) => `vorn.new-source:${project}`;
export const selectedSourceKey = (project: string) => `vorn.selected-source:${project}`;

const isTextList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string');
const unique = (list: readonly string[]) => [...new Set(list)];

export function readLooseSources(storage: KeyValueStorage | null, project: string): string[] {
  const value = readJson(storage, looseSourcesKey(project));
  return Array.isArray(value) ? unique(value.filter((x): x is string => typeof x === 'string')) : [];
}

export function writeLooseSources(storage: KeyValueStorage | null, project: string, paths: readonly string[]): string[] {
  const list = unique(paths);
  writeJson(storage, looseSourcesKey(project), list);
  return list;
}

export interface SourceEnrollment {
  enrolled: string[];
  seen: string[];
}

/** The stored enrolment, or null when there is none that is valid. */
export function readSourceEnrollment(storage: KeyValueStorage | null, project: string): SourceEnrollment | null {
  const value = readJson(storage, sourceEnrollmentKey(project));
  if (typeof value !== 'object' || value === null) return null;
  const { enrolled, seen } = value as { enrolled?: unknown; seen?: unknown };
  if (!isTextList(enrolled)) return null;
  return { enrolled: unique(enrolled), seen: unique(isTextList(seen) ? seen : enrolled) };
}

/** Confirming the enrolment dialog: the chosen paths, and every discovered path seen. */
export function confirmSourceEnrollment(
  storage: KeyValueStorage | null,
  project: string,
  chosen: readonly string[],
  discovered: readonly string[],
): SourceEnrollment {
  const value = { enrolled: unique(chosen), seen: unique([...discovered, ...chosen]) };
  writeJson(storage, sourceEnrollmentKey(project), value);
  return value;
}

/** Cancelling the dialog on first run enrols every discovered path. */
export function cancelFirstSourceEnrollment(
  storage: KeyValueStorage | null,
  project: string,
  discovered: readonly string[],
): SourceEnrollment {
  const all = unique(discovered);
  const value = { enrolled: all, seen: [...all] };
  writeJson(storage, sourceEnrollmentKey(project), value);
  return value;
}

function readPath(storage: KeyValueStorage | null, key: string): string | null {
  const value = readJson(storage, key);
  return typeof value === 'string' ? value : null;
}

export const readNewSource = (storage: KeyValueStorage | null, project: string) => readPath(storage, newSourceKey(project));
export const writeNewSource = (storage: KeyValueStorage | null, project: string, path: string | null) =>
  void writeJson(storage, newSourceKey(project), path);
export const readSelectedSource = (storage: KeyValueStorage | null, project: string) =>
  readPath(storage, selectedSourceKey(project));
export const writeSelectedSource = (storage: KeyValueStorage | null, project: string, path: string | null) =>
  void writeJson(storage, selectedSourceKey(project), path);
