// The reading library's records as the desktop answers them, with the light
// shape checks every answer passes before a reading screen sees it: a
// malformed answer fails the call with "{command} 返回的结果格式无效".

import { ShapeError } from '../workspaces/types';

export type ParseStatus = 'ok' | 'pending' | 'failed';

/** One article or note of the library as the list shows it. */
export interface ReadingArticle {
  id: string;
  url: string;
  title: string;
  site_name: string;
  excerpt: string;
  byline: string | null;
  cover_path: string | null;
  word_count: number;
  reading_minutes: number;
  added_at: number;
  last_opened_at: number | null;
  progress_percent: number;
  progress_anchor: string | null;
  read_at: number | null;
  annotation_count: number;
  parse_status: string;
  parse_error: string;
  kind: string;
  updated_at: number | null;
}

export interface ReadingAnnotation {
  id: string;
  article_id: string;
  quote: string;
  start: number;
  end: number;
  note: string;
  created_at: number;
  updated_at: number;
}

export interface ReadingLink {
  reference: string;
  label: string;
  created_at: number;
}

export interface ReadingContext {
  saved_reason: string;
  focus_questions: string;
  revisit_condition: string;
  personal_notes: string;
  revisit_type: string;
  parse_status: string;
  project_links: ReadingLink[];
  task_links: ReadingLink[];
}

export interface ReadingArticleDetail extends ReadingArticle {
  content_html: string;
  markdown: string | null;
  image_dir: string;
  annotations: ReadingAnnotation[];
  context: ReadingContext;
}

/** What the front end sends to store an annotation (keys in this order). */
export interface AnnotationPayload {
  id: string;
  article_id: string;
  quote: string;
  start: number;
  end: number;
  note: string;
}

/** The context the panel sends with `reading_update_context`. */
export interface ReadingContextInput {
  saved_reason: string;
  focus_questions: string;
  revisit_condition: string;
  personal_notes: string;
  revisit_type: string;
}

export type ExportFormat = 'html' | 'markdown';

export interface ExportResult {
  path: string;
  dir: string;
  images: number;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';
const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;
const isTime = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const orNull = (check: (v: unknown) => boolean) => (v: unknown) => v === null || check(v);

const SUMMARY_FIELDS: readonly [string, (v: unknown) => boolean][] = [
  ['id', isText],
  ['url', isText],
  ['title', isText],
  ['site_name', isText],
  ['excerpt', isText],
  ['byline', orNull(isText)],
  ['cover_path', orNull(isText)],
  ['word_count', isCount],
  ['reading_minutes', isCount],
  ['added_at', isTime],
  ['last_opened_at', orNull(isTime)],
  ['progress_percent', isCount],
  ['progress_anchor', orNull(isText)],
  ['read_at', orNull(isTime)],
  ['annotation_count', isCount],
  ['parse_status', isText],
  ['parse_error', isText],
  ['kind', isText],
  ['updated_at', orNull(isTime)],
];

export function isArticle(v: unknown): v is ReadingArticle {
  return isObj(v) && SUMMARY_FIELDS.every(([key, check]) => check(v[key]));
}

export function isAnnotation(v: unknown): v is ReadingAnnotation {
  return (
    isObj(v) && isText(v.id) && isText(v.article_id) && isText(v.quote) && isCount(v.start) && isCount(v.end) &&
    isText(v.note) && isTime(v.created_at) && isTime(v.updated_at)
  );
}

const isLink = (v: unknown): v is ReadingLink => isObj(v) && isText(v.reference) && isText(v.label) && isTime(v.created_at);

export function isContext(v: unknown): v is ReadingContext {
  return (
    isObj(v) && isText(v.saved_reason) && isText(v.focus_questions) && isText(v.revisit_condition) &&
    isText(v.personal_notes) && isText(v.revisit_type) && isText(v.parse_status) &&
    Array.isArray(v.project_links) && v.project_links.every(isLink) &&
    Array.isArray(v.task_links) && v.task_links.every(isLink)
  );
}

export function isDetail(v: unknown): v is ReadingArticleDetail {
  if (!isArticle(v)) return false;
  const d = v as unknown as Obj;
  return (
    isText(d.content_html) && orNull(isText)(d.markdown) && isText(d.image_dir) &&
    Array.isArray(d.annotations) && d.annotations.every(isAnnotation) && isContext(d.context)
  );
}

function checker<T>(test: (v: unknown) => boolean) {
  return (command: string) =>
    (v: unknown): T => {
      if (!test(v)) throw new ShapeError(command);
      return v as T;
    };
}

export const checkArticle = checker<ReadingArticle>(isArticle);
export const checkArticleList = checker<ReadingArticle[]>((v) => Array.isArray(v) && v.every(isArticle));
export const checkDetail = checker<ReadingArticleDetail>(isDetail);
export const checkAnnotation = checker<ReadingAnnotation>(isAnnotation);
export const checkText = checker<string>(isText);
export const checkExport = checker<ExportResult>((v) => isObj(v) && isText(v.path) && isText(v.dir) && isCount(v.images));
/** The clipboard's text, or null when it holds none. */
export const checkClipboard = checker<string | null>((v) => v === null || isText(v));

/** A detail turned into the summary the list keeps. */
export function stripDetail(detail: ReadingArticleDetail): ReadingArticle {
  const { content_html: _html, markdown: _md, image_dir: _dir, annotations: _notes, context: _ctx, ...summary } = detail;
  return summary;
}
