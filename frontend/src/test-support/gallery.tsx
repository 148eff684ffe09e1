// A page with the shared components on their own, for the browser tests.

import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { useLinkActionMenu } from '../look/LinkMenu';
import { sanitizeUntrustedHtml, UntrustedHtmlParts } from '../sanitize/html';
import { Dialog } from '../ui/Dialog';
import { isSubmitEnter } from '../ui/ime';
import { Menu } from '../ui/Menu';
import '../look/tokens.css';
import '../look/base.css';

declare global {
  interface Window {
    __opened: string[];
    __submitted: string[];
    __chosen: string[];
    /** Untrusted HTML cleaned at once, and cleaned in runs of `size` top-level nodes (each run written out). */
    __clean: { whole(html: string): string; inParts(html: string, size: number): string[] };
  }
}
window.__opened = [];
window.__submitted = [];
window.__chosen = [];
window.__clean = {
  whole: sanitizeUntrustedHtml,
  inParts(html, size) {
    const parts = new UntrustedHtmlParts(html);
    const out: string[] = [];
    while (parts.remaining > 0) {
      const part = parts.take(size);
      // Written out inside the cleaner's own document, where nothing loads.
      const box = part.ownerDocument.createElement('div');
      box.append(part);
      out.push(box.innerHTML);
    }
    return out;
  },
};

function Gallery() {
  const links = useLinkActionMenu(async (url) => void window.__opened.push(url));
  const [dialog, setDialog] = useState(false);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [text, setText] = useState('');
  return (
    <div style={{ padding: 20 }}>
      <p id="rendered" onClick={(e) => links.openFromEvent(e)}>
        <a href="https://example.com/a">web</a> <a href="mailto:me@example.com">mail</a> <a href="./notes.md">relative</a>{' '}
        <a href="HTTP://EXAMPLE.COM/b">
          <strong>loud</strong>
        </a>
      </p>
      <p style={{ position: 'fixed', left: 40, bottom: 100, margin: 0, lineHeight: '18px' }} onClick={(e) => links.openFromEvent(e)}>
        <a id="low" href="https://example.com/low">
          low link
        </a>
      </p>
      {links.menu}
      <button id="open-dialog" type="button" onClick={() => setDialog(true)}>
        open dialog
      </button>
      <button id="open-menu" type="button" onClick={(e) => setMenu({ x: e.clientX + 4000, y: e.clientY + 4000 })}>
        open menu
      </button>
      <input
        id="ime"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (isSubmitEnter(e)) window.__submitted.push(text);
        }}
      />
      {dialog && (
        <Dialog label="测试对话框" onClose={() => setDialog(false)}>
          <button type="button" id="first">
            first
          </button>
          <input id="middle" />
          <button type="button" id="last" onClick={() => setDialog(false)}>
            last
          </button>
        </Dialog>
      )}
      {menu && (
        <Menu
          x={menu.x}
          y={menu.y}
          label="测试菜单"
          onClose={() => setMenu(null)}
          returnFocus={document.getElementById('open-menu')}
          entries={[
            { label: 'one', onSelect: () => window.__chosen.push('one') },
            { label: 'two', onSelect: () => window.__chosen.push('two'), disabled: true },
            { label: 'three', onSelect: () => window.__chosen.push('three') },
          ]}
        />
      )}
    </div>
  );
}

createRoot(document.getElementById('root')!).render(<Gallery />);
