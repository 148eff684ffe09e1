// What a card holds only on screen (an open body editor and its draft, an
// open outcome form and what was typed in it, where the focus was), kept on
// the side by task, so that a card built anew for the same task (the list
// regrouped its slots, the task moved to another list) picks up where the old
// one was. The board owns one memory for as long as it shows one project and
// source; reading it never makes a card render again.

import { createContext } from 'react';

export type FormKind = 'partial' | 'failed';

/** An open body editor: its draft and the body the draft was last compared with. */
export interface EditorDraft {
  draft: string;
  from: string;
}

/** An open outcome form and its fields. */
export interface OpenForm {
  kind: FormKind;
  percent: number;
  note: string;
}

/** Where in a card (or in its body editor) the focus was, and the caret in a text field. */
export type FocusSpot =
  | { in: 'card'; control: Control | null; caret: Caret | null }
  | { in: 'editor'; caret: Caret | null };

/** A control of a card: its kind and which one of that kind (null: the card itself). */
export interface Control {
  kind: string;
  nth: number;
}

export interface Caret {
  start: number;
  end: number;
}

interface Entry {
  editor?: EditorDraft;
  form?: OpenForm;
  focus?: FocusSpot;
}

/**
 * The body of `saved` against the task's `body` now: a draft nobody touched
 * follows a body that changed meanwhile, an edited one stays as it was.
 */
export function followBody(saved: EditorDraft, body: string): EditorDraft {
  if (saved.from === body) return saved;
  return { draft: saved.draft === saved.from ? body : saved.draft, from: body };
}

export class CardMemory {
  private readonly entries = new Map<string, Entry>();
  private expiry: Promise<void> | null = null;

  editor(id: string): EditorDraft | undefined {
    return this.entries.get(id)?.editor;
  }

  form(id: string): OpenForm | undefined {
    return this.entries.get(id)?.form;
  }

  setEditor(id: string, editor: EditorDraft | null): void {
    this.put(id, 'editor', editor);
  }

  setForm(id: string, form: OpenForm | null): void {
    this.put(id, 'form', form);
  }

  /**
   * Notes where the focus was in a card that is going away. A card for the
   * same task built in the same commit takes it up; after that it is
   * forgotten, so a card shown again later never takes the focus.
   */
  leaveFocus(id: string, spot: FocusSpot): void {
    this.put(id, 'focus', spot);
    this.expiry ??= Promise.resolve().then(() => {
      this.expiry = null;
      for (const id of [...this.entries.keys()]) this.put(id, 'focus', null);
    });
  }

  focus(id: string): FocusSpot | undefined {
    return this.entries.get(id)?.focus;
  }

  /** Forgets every task that `present` does not hold. */
  keepOnly(present: (id: string) => boolean): void {
    for (const id of [...this.entries.keys()]) if (!present(id)) this.entries.delete(id);
  }

  get size(): number {
    return this.entries.size;
  }

  private put<K extends keyof Entry>(id: string, key: K, value: Entry[K] | null): void {
    const entry = this.entries.get(id);
    if (value !== null) {
      if (entry) entry[key] = value;
      else this.entries.set(id, { [key]: value });
      return;
    }
    if (!entry) return;
    delete entry[key];
    if (entry.editor === undefined && entry.form === undefined && entry.focus === undefined) this.entries.delete(id);
  }
}

/** The board's memory; none outside a board (a card then forgets as it goes). */
export const CardMemoryContext = createContext<CardMemory | null>(null);

const FOCUSABLE = 'button, input, textarea, select, a[href], [tabindex]';

/** What kind of control an element is, the same for its counterpart in a card built anew (in any list). */
const kindOf = (el: Element) => `${el.tagName}.${el.className}.${el.getAttribute('type') ?? ''}`;

const controlsOf = (card: HTMLElement, kind: string) => [...card.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => kindOf(el) === kind);

const caretOf = (el: Element): Caret | null => {
  if (!(el instanceof HTMLTextAreaElement) && !(el instanceof HTMLInputElement)) return null;
  try {
    const { selectionStart: start, selectionEnd: end } = el;
    return start === null || end === null ? null : { start, end };
  } catch {
    return null;
  }
};

/** Where `active` is within `card`, or null when it is elsewhere. */
export function focusInCard(card: HTMLElement, active: Element | null): FocusSpot | null {
  if (active === null || !card.contains(active)) return null;
  if (active === card) return { in: 'card', control: null, caret: null };
  const kind = kindOf(active);
  const nth = controlsOf(card, kind).indexOf(active as HTMLElement);
  return nth < 0 ? { in: 'card', control: null, caret: null } : { in: 'card', control: { kind, nth }, caret: caretOf(active) };
}

/** Where the focus is in a text field, or null when it is not there. */
export function focusInField(field: HTMLTextAreaElement | HTMLInputElement): FocusSpot | null {
  return document.activeElement === field ? { in: 'editor', caret: caretOf(field) } : null;
}

/** Puts the focus back on what `spot` names in a card built anew (the card itself when that control is gone), without scrolling the page. */
export function restoreFocus(card: HTMLElement, spot: FocusSpot & { in: 'card' }): void {
  const control = spot.control === null ? undefined : controlsOf(card, spot.control.kind)[spot.control.nth];
  if (control === undefined || (control as HTMLButtonElement).disabled) placeFocus(card, null);
  else placeFocus(control, spot.caret);
}

export function placeFocus(target: HTMLElement, caret: Caret | null): void {
  target.focus({ preventScroll: true });
  if (caret && (target instanceof HTMLTextAreaElement || target instanceof HTMLInputElement)) {
    try {
      target.setSelectionRange(caret.start, caret.end);
    } catch {
      // not a field with a caret
    }
  }
}
