// The demo's captures: the notes of the demo reading library that are not yet
// sorted into tasks. A note counts as sorted once its saved reason begins with
// "triaged", as in the desktop's reading store.

import type { ReadingCalls } from './reading';
import type { Capture } from './types';

export const TRIAGED = 'triaged';
/** The label of a note sorted into no column. */
export const SORTED_WITHOUT_COLUMN = '已分拣';

export interface DemoNotes {
  /** The notes not yet sorted, newest first. */
  list(): Promise<Capture[]>;
  append(text: string): Promise<Capture>;
  remove(id: string): Promise<void>;
  /** The note's text; fails for an id that names no note. */
  text(id: string): Promise<string>;
  markTriaged(id: string, label: string): Promise<void>;
}

/** What the notes need of a reading library. */
export type NoteLibrary = Pick<ReadingCalls, 'list' | 'get' | 'noteAppend' | 'remove' | 'updateContext'>;

const notFound = (id: string) => new Error(`阅读记录不存在: ${id}`);

/** The notes of a reading library (the demo one, in the page). */
export function libraryNotes(library: () => Promise<NoteLibrary>): DemoNotes {
  async function note(id: string) {
    const detail = await (await library()).get(id);
    if (detail.kind !== 'note') throw notFound(id);
    return detail;
  }
  const capture = (d: { id: string; added_at: number; markdown: string | null }): Capture => ({
    id: d.id,
    created_at: new Date(d.added_at).toISOString(),
    text: d.markdown ?? '',
  });
  return {
    async list() {
      const lib = await library();
      const notes = (await lib.list()).filter((a) => a.kind === 'note').sort((a, b) => b.added_at - a.added_at);
      const details = await Promise.all(notes.map((n) => lib.get(n.id)));
      return details.filter((d) => !d.context.saved_reason.startsWith(TRIAGED)).map(capture);
    },
    append: async (text) => capture(await (await library()).noteAppend(text)),
    async remove(id) {
      await note(id);
      await (await library()).remove(id);
    },
    text: async (id) => (await note(id)).markdown ?? '',
    async markTriaged(id, label) {
      const { context } = await note(id);
      await (await library()).updateContext(id, { ...context, saved_reason: `${TRIAGED} → ${label}` });
    },
  };
}
