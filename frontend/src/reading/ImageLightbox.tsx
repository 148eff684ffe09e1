// The picture viewer of the reader: pinch to zoom (1 to 6), pan while zoomed,
// double tap between 1 and 2, Escape closes; the backdrop closes only when the
// setting says so.

import { useEffect, useRef, useState } from 'react';

interface View {
  scale: number;
  x: number;
  y: number;
}

const clampScale = (s: number) => Math.max(1, Math.min(6, s));

export function ImageLightbox({ src, outsideClose, onClose }: { src: string; outsideClose: boolean; onClose(): void }) {
  const [view, setView] = useState<View>({ scale: 1, x: 0, y: 0 });
  const pointers = useRef(new Map<number, { x: number; y: number }>());
  const pinch = useRef<{ distance: number; scale: number } | null>(null);
  const pan = useRef<{ x: number; y: number; vx: number; vy: number } | null>(null);
  const lastTap = useRef<{ at: number; x: number; y: number } | null>(null);
  const viewRef = useRef(view);
  viewRef.current = view;
  const closeButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    closeButton.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.stopPropagation();
        onClose();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [onClose]);

  const distance = () => {
    const [a, b] = [...pointers.current.values()];
    return a && b ? Math.hypot(a.x - b.x, a.y - b.y) : 0;
  };
  const startPan = (p: { x: number; y: number }) => {
    pan.current = { x: p.x, y: p.y, vx: viewRef.current.x, vy: viewRef.current.y };
  };

  return (
    <div
      className="reader-lightbox"
      role="dialog"
      aria-modal="true"
      aria-label="图片预览"
      data-outside-close={outsideClose ? 'on' : 'off'}
      onClick={(event) => {
        if (event.target === event.currentTarget && outsideClose) onClose();
      }}
    >
      <img
        src={src}
        alt=""
        draggable={false}
        style={{ transform: `translate(${view.x}px, ${view.y}px) scale(${view.scale})`, touchAction: 'none' }}
        onClick={(event) => event.stopPropagation()}
        onPointerDown={(event) => {
          event.currentTarget.setPointerCapture?.(event.pointerId);
          pointers.current.set(event.pointerId, { x: event.clientX, y: event.clientY });
          if (pointers.current.size === 2) {
            pinch.current = { distance: distance(), scale: viewRef.current.scale };
            pan.current = null;
          } else if (pointers.current.size === 1) {
            startPan({ x: event.clientX, y: event.clientY });
          }
        }}
        onPointerMove={(event) => {
          if (!pointers.current.has(event.pointerId)) return;
          pointers.current.set(event.pointerId, { x: event.clientX, y: event.clientY });
          if (pointers.current.size >= 2 && pinch.current && pinch.current.distance > 0) {
            setView({ scale: clampScale((pinch.current.scale * distance()) / pinch.current.distance), x: 0, y: 0 });
          } else if (pointers.current.size === 1 && pan.current && viewRef.current.scale > 1) {
            const p = pan.current;
            setView((v) => ({ ...v, x: p.vx + event.clientX - p.x, y: p.vy + event.clientY - p.y }));
          }
        }}
        onPointerUp={(event) => {
          pointers.current.delete(event.pointerId);
          if (pointers.current.size === 1) {
            // Lifting one of two fingers: keep panning from the other one.
            pinch.current = null;
            startPan([...pointers.current.values()][0]!);
            return;
          }
          if (pointers.current.size > 0) return;
          pinch.current = null;
          pan.current = null;
          const tap = { at: performance.now(), x: event.clientX, y: event.clientY };
          const last = lastTap.current;
          if (last && tap.at - last.at <= 320 && Math.hypot(tap.x - last.x, tap.y - last.y) <= 32) {
            lastTap.current = null;
            setView((v) => ({ scale: v.scale > 1 ? 1 : 2, x: 0, y: 0 }));
          } else {
            lastTap.current = tap;
          }
        }}
        onPointerCancel={(event) => {
          pointers.current.delete(event.pointerId);
          pinch.current = null;
          pan.current = null;
        }}
      />
      <div className="reader-lightbox__tools">
        {view.scale > 1 && (
          <button type="button" className="button button--small" aria-label="恢复原始大小" onClick={() => setView({ scale: 1, x: 0, y: 0 })}>
            1:1
          </button>
        )}
        <button ref={closeButton} type="button" className="button button--small" aria-label="关闭图片预览" onClick={onClose}>
          ×
        </button>
      </div>
    </div>
  );
}
