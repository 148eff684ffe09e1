// A modal dialog over a scrim: focus stays inside, Escape and (optionally) a
// press on the backdrop close it.

import { useEffect, useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { trapFocus } from './focus-trap';

export interface DialogProps {
  label: string;
  onClose(): void;
  children: ReactNode;
  className?: string;
  closeOnBackdrop?: boolean;
  role?: 'dialog' | 'alertdialog';
}

export function Dialog({ label, onClose, children, className, closeOnBackdrop = true, role = 'dialog' }: DialogProps) {
  const ref = useRef<HTMLElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const node = ref.current;
    if (!node) return;
    const release = trapFocus(node);
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && !event.isComposing) {
        event.stopPropagation();
        closeRef.current();
      }
    };
    node.addEventListener('keydown', onKey);
    return () => {
      node.removeEventListener('keydown', onKey);
      release();
    };
  }, []);

  return createPortal(
    <div
      className="dialog-scrim"
      onMouseDown={(event) => {
        if (closeOnBackdrop && event.target === event.currentTarget) onClose();
      }}
    >
      <section ref={ref} className={className ? `dialog ${className}` : 'dialog'} role={role} aria-modal="true" aria-label={label} tabIndex={-1}>
        {children}
      </section>
    </div>,
    document.body,
  );
}
