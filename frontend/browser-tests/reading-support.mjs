// A fake desktop for the reading screens: a library kept in memory behind the
// reading commands of a FakeBridge, answering with the desktop's record
// shapes, and recording every call.

import { FakeBridge, NOT_BUILT_COMMANDS } from './harness.mjs';

/** The reading commands the screens call; the tests wait for the desktop to register them. */
export const READING_COMMANDS = [
  'reading_list',
  'reading_get',
  'reading_quick_add',
  'reading_note_append',
  'reading_note_update',
  'reading_retry_parse',
  'reading_resume_pending',
  'reading_refetch',
  'reading_progress',
  'reading_set_read',
  'reading_remove',
  'reading_update_context',
  'reading_link_project',
  'reading_unlink_project',
  'reading_link_task',
  'reading_unlink_task',
  'reading_export_reference',
  'reading_export_article',
  'open_exported_file',
  'open_exported_dir',
  'reading_annotation_upsert',
  'reading_annotation_delete',
  'reading_import_browser',
  'reading_import_file',
  'reading_clipboard_text',
];

/** Why the reading tests cannot run yet, or false. */
export function readingSkip() {
  const missing = READING_COMMANDS.filter((name) => NOT_BUILT_COMMANDS.has(name));
  return missing.length > 0 ? `the desktop does not register the reading commands yet (${missing.join(', ')})` : false;
}

const context = (status = 'ok') => ({
  saved_reason: '',
  focus_questions: '',
  revisit_condition: '',
  personal_notes: '',
  revisit_type: 'NONE',
  parse_status: status,
  project_links: [],
  task_links: [],
});

let added = Date.parse('2026-12-10T08:00:00Z');

/** One library item as the desktop's detail record; `over` may set any field. */
export function article(id, over = {}) {
  added -= 60_000;
  const status = over.parse_status ?? 'ok';
  return {
    id,
    url: `https://example.com/${id}`,
    title: `Article ${id}`,
    site_name: 'Example',
    excerpt: `Excerpt of ${id}`,
    byline: null,
    cover_path: null,
    word_count: 800,
    reading_minutes: 4,
    added_at: added,
    last_opened_at: null,
    progress_percent: 0,
    progress_anchor: null,
    read_at: null,
    annotation_count: 0,
    parse_status: status,
    parse_error: '',
    kind: 'article',
    updated_at: null,
    content_html: `<p>Body of ${id}.</p>`,
    markdown: null,
    image_dir: `/home/u/.vorn/reading/images/${id}`,
    annotations: [],
    context: context(status),
    ...over,
  };
}

export function note(id, markdown, over = {}) {
  return article(id, { kind: 'note', url: `note://${id}`, title: markdown.split('\n')[0], excerpt: markdown, markdown, site_name: '', updated_at: null, ...over });
}

const DETAIL_ONLY = ['content_html', 'markdown', 'image_dir', 'annotations', 'context'];
export const summary = (item) => {
  const out = { ...item, annotation_count: item.annotations.length };
  for (const key of DETAIL_ONLY) delete out[key];
  return out;
};

/**
 * A FakeBridge with a main window without a project and the reading library
 * `items` behind the reading commands. `fail` maps a command to the error text
 * it rejects with.
 */
export function readingBridge(items = [], { fail = {} } = {}) {
  const bridge = new FakeBridge()
    .answer('desktop_status', { startup_ms: 1, shortcut_status: { status: 'registered' } })
    .answer('snapshot', () => {
      throw 'no project is open';
    })
    .answer('credential_get', null)
    .answer('open_external', null);
  const library = { items, bridge, clipboard: null, now: Date.parse('2026-12-10T09:00:00Z') };
  const find = (id) => {
    const item = items.find((i) => i.id === id);
    if (!item) throw `阅读记录不存在: ${id}`;
    return item;
  };
  const tick = () => (library.now += 1000);
  const handlers = {
    reading_list: () => [...items].sort((a, b) => b.added_at - a.added_at).map(summary),
    reading_get: ({ id }) => {
      const item = find(id);
      item.last_opened_at = tick();
      return { ...item, annotation_count: item.annotations.length };
    },
    reading_quick_add: ({ url }) => {
      const existing = items.find((i) => i.url === url);
      if (existing) return summary(existing);
      const item = article(`r${items.length + 1}`, { url, title: url, parse_status: 'pending', added_at: tick() });
      items.push(item);
      return summary(item);
    },
    reading_note_append: ({ markdown }) => {
      if (markdown.trim() === '') throw '随记内容为空';
      const item = note(`n${items.length + 1}`, markdown, { added_at: tick() });
      item.updated_at = item.added_at;
      items.push(item);
      return item;
    },
    reading_note_update: ({ id, markdown }) => {
      const item = find(id);
      Object.assign(item, { markdown, excerpt: markdown, title: markdown.split('\n')[0], updated_at: tick() });
      return item;
    },
    reading_retry_parse: ({ id }) => {
      const item = find(id);
      Object.assign(item, { parse_status: 'pending', parse_error: '' });
      return summary(item);
    },
    reading_resume_pending: () => 0,
    reading_refetch: ({ id }) => find(id),
    reading_progress: ({ id, percent, anchor }) => {
      const item = find(id);
      item.progress_percent = percent;
      item.progress_anchor = percent >= 1 && percent <= 99 ? anchor : null;
      return summary(item);
    },
    reading_set_read: ({ id, read }) => {
      const item = find(id);
      item.read_at = read ? tick() : null;
      return summary(item);
    },
    reading_remove: ({ id }) => {
      find(id);
      items.splice(items.findIndex((i) => i.id === id), 1);
      return null;
    },
    reading_update_context: ({ id, context: input }) => {
      const item = find(id);
      item.context = { ...item.context, ...input };
      return item;
    },
    reading_link_project: ({ id, projectRef, label }) => {
      const item = find(id);
      if (projectRef.trim() === '') throw '关联引用不能为空';
      item.context.project_links.push({ reference: projectRef, label, created_at: tick() });
      return item;
    },
    reading_unlink_project: ({ id, projectRef }) => {
      const item = find(id);
      item.context.project_links = item.context.project_links.filter((l) => l.reference !== projectRef);
      return item;
    },
    reading_link_task: ({ id, taskRef, label }) => {
      const item = find(id);
      item.context.task_links.push({ reference: taskRef, label, created_at: tick() });
      return item;
    },
    reading_unlink_task: ({ id, taskRef }) => {
      const item = find(id);
      item.context.task_links = item.context.task_links.filter((l) => l.reference !== taskRef);
      return item;
    },
    reading_export_reference: ({ id }) => `> [${find(id).title}](${find(id).url})\n`,
    reading_export_article: ({ id, format, dir }) => {
      const item = find(id);
      const folder = `${dir}/${item.title}`;
      return { path: `${folder}/${item.title}.${format === 'html' ? 'html' : 'md'}`, dir: folder, images: 2 };
    },
    open_exported_file: () => null,
    open_exported_dir: () => null,
    reading_annotation_upsert: ({ annotation }) => {
      const item = find(annotation.article_id);
      const old = item.annotations.find((a) => a.id === annotation.id);
      const at = tick();
      const stored = { ...annotation, note: annotation.note ?? '', created_at: old?.created_at ?? at, updated_at: at };
      item.annotations = [...item.annotations.filter((a) => a.id !== annotation.id), stored].sort((a, b) => a.start - b.start || a.created_at - b.created_at);
      return stored;
    },
    reading_annotation_delete: ({ id }) => {
      for (const item of items) item.annotations = item.annotations.filter((a) => a.id !== id);
      return null;
    },
    reading_import_browser: ({ url, html }) => {
      const item = article(`b${items.length + 1}`, { url, title: 'Saved page', content_html: html, added_at: tick() });
      items.push(item);
      return item;
    },
    reading_import_file: ({ path }) => {
      const item = article(`f${items.length + 1}`, { url: `file://${path}`, title: path.split('/').pop(), added_at: tick() });
      items.push(item);
      return item;
    },
    reading_clipboard_text: () => library.clipboard,
  };
  for (const [cmd, handler] of Object.entries(handlers)) {
    bridge.answer(cmd, (args) => {
      if (fail[cmd]) throw fail[cmd];
      return handler(args);
    });
  }
  return library;
}

/** Selects `text` inside the reader body and lets go of the mouse there, as a reader selecting a passage. */
export async function selectInReader(page, text) {
  await page.evaluate((wanted) => {
    const body = document.querySelector('[data-testid="reader-body"]');
    const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const at = node.data.indexOf(wanted);
      if (at < 0) continue;
      const range = document.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + wanted.length);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      body.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
      return;
    }
    throw new Error(`not in the body: ${wanted}`);
  }, text);
}

/** The texts of the ranges of a highlight in the page's highlight registry. */
export const highlighted = (page, name) => page.evaluate((n) => [...(CSS.highlights.get(n) ?? [])].map((r) => r.toString()), name);

export { FakeBridge };
