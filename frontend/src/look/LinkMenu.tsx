// The link action menu for web links inside rendered text: open in the
// browser or copy the address.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { Icon } from './icons';
import { isWebAddress, linkMenuPosition } from './placement';

interface OpenMenu {
  url: string;
  left: number;
  top: number;
  /** Why opening in the browser failed; the menu stays open to show it. */
  failure?: string;
}

function failureText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

type LinkClick = { target: EventTarget | null; preventDefault(): void; stopPropagation(): void };

export interface LinkActionMenu {
  /** Handles a click inside rendered text; true when it was a web link and the menu opened. */
  openFromEvent(event: LinkClick): boolean;
  /**
   * A click inside rendered text of outside origin (an article, a knowledge
   * document), where no link may take the page along: a web link opens the
   * menu, any other link (relative, mailto, script) is swallowed. True when
   * the click was on a link.
   */
  takeLinkClick(event: LinkClick): boolean;
  close(): void;
  /** The menu element, for the caller to place in its tree (null while closed). */
  menu: ReactNode;
}

/** `openExternal` null: the menu offers only copying the link. */
export function useLinkActionMenu(openExternal: ((url: string) => Promise<void>) | null): LinkActionMenu {
  const [open, setOpen] = useState<OpenMenu | null>(null);
  const [copied, setCopied] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const close = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setOpen(null);
    setCopied(false);
  }, []);

  const openFromEvent = useCallback<LinkActionMenu['openFromEvent']>((event) => {
    const target = event.target instanceof Element ? event.target : null;
    const link = target?.closest('a[href]');
    const href = link?.getAttribute('href');
    if (!link || !isWebAddress(href)) return false;
    event.preventDefault();
    event.stopPropagation();
    const box = link.getBoundingClientRect();
    setCopied(false);
    setOpen({ url: href, ...linkMenuPosition(box, { width: window.innerWidth, height: window.innerHeight }) });
    return true;
  }, []);

  const takeLinkClick = useCallback<LinkActionMenu['takeLinkClick']>(
    (event) => {
      const target = event.target instanceof Element ? event.target : null;
      if (!target?.closest('a')) return false;
      if (!openFromEvent(event)) event.preventDefault();
      return true;
    },
    [openFromEvent],
  );

  useEffect(() => {
    if (!open) return;
    const onPointerDown = (event: PointerEvent) => {
      if (ref.current && !ref.current.contains(event.target as Node)) close();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close();
    };
    window.addEventListener('pointerdown', onPointerDown, true);
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('pointerdown', onPointerDown, true);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [open, close]);

  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  const menu = open ? (
    <div ref={ref} role="menu" aria-label="链接操作" className="reader-link-menu" style={{ position: 'fixed', left: open.left, top: open.top }}>
      {openExternal && (
        <button
          type="button"
          role="menuitem"
          onClick={() => {
            const url = open.url;
            openExternal(url).then(close, (reason: unknown) => {
              setOpen((current) => (current && current.url === url ? { ...current, failure: failureText(reason) } : current));
            });
          }}
        >
          <Icon name="external" />
          <span>在浏览器打开</span>
        </button>
      )}
      <button
        type="button"
        role="menuitem"
        onClick={() => {
          const url = open.url;
          navigator.clipboard.writeText(url).then(
            () => {
              setCopied(true);
              timer.current = setTimeout(close, 700);
            },
            () => {},
          );
        }}
      >
        <Icon name="link" />
        <span>{copied ? '已复制' : '复制链接'}</span>
      </button>
      {open.failure && (
        <p role="alert" className="reader-link-menu__failure">
          {open.failure}
        </p>
      )}
    </div>
  ) : null;

  return { openFromEvent, takeLinkClick, close, menu };
}
