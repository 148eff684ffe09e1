// The line icons: 24 × 24, current colour, no fill, stroke 1.7, round caps
// and joins, 1.1 em unless a size is given. Decorative: the control around an
// icon carries the name.

const PATHS = {
  grid: 'M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z',
  board: 'M4 5h16v14H4zM9.3 5v14M14.7 5v14',
  calendar: 'M4 6h16v14H4zM4 10h16M8 3v4M16 3v4',
  capture: 'M5 4h14v16H5zM8.5 9h7M8.5 13h7M8.5 17h4',
  folder: 'M3.5 7a1.5 1.5 0 0 1 1.5-1.5h4l2 2.5h8a1.5 1.5 0 0 1 1.5 1.5v8.5a1.5 1.5 0 0 1-1.5 1.5H5a1.5 1.5 0 0 1-1.5-1.5z',
  plus: 'M12 5v14M5 12h14',
  refresh: 'M19.5 12a7.5 7.5 0 1 1-2.2-5.3M19.5 4.5v3.8h-3.8',
  check: 'M5 12.5l4.5 4.5L19 7.5',
  chevron: 'M7 10l5 5 5-5',
  'chevron-right': 'M10 7l5 5-5 5',
  move: 'M12 3v18M3 12h18M12 3l-3 3M12 3l3 3M12 21l-3-3M12 21l3-3M3 12l3-3M3 12l3 3M21 12l-3-3M21 12l-3 3',
  trash: 'M4.5 7h15M9.5 7V4.5h5V7M6.5 7l1 13h9l1-13M10.5 11v5.5M13.5 11v5.5',
  command:
    'M9 9V6.5A2.5 2.5 0 1 0 6.5 9H9zm0 0h6m-6 0v6m6-6V6.5A2.5 2.5 0 1 1 17.5 9H15zm0 0v6m0 0h2.5a2.5 2.5 0 1 1-2.5 2.5V15zm0 0H9m0 0v2.5A2.5 2.5 0 1 1 6.5 15H9z',
  close: 'M6 6l12 12M18 6L6 18',
  alert: 'M12 3.5l9 16H3zM12 10v4.5M12 17.3v.2',
  arrow: 'M5 12h14M13 6l6 6-6 6',
  target: 'M12 3.5a8.5 8.5 0 1 0 0 17 8.5 8.5 0 1 0 0-17zM12 8a4 4 0 1 0 0 8 4 4 0 1 0 0-8zM12 11.5v1',
  half: 'M12 3.5a8.5 8.5 0 1 0 0 17 8.5 8.5 0 1 0 0-17zM12 3.5v17',
  'panel-right': 'M4 5h16v14H4zM14.5 5v14',
  'panel-right-collapsed': 'M4 5h16v14H4zM14.5 5v14M9 10l2 2-2 2',
  'panel-bottom': 'M4 5h16v14H4zM4 14.5h16',
  'panel-bottom-collapsed': 'M4 5h16v14H4zM4 14.5h16M10 8.5l2 2 2-2',
  minus: 'M5 12h14',
  book: 'M5 4.5h9.5a3 3 0 0 1 3 3V20H8a3 3 0 0 1-3-3zM5 17a3 3 0 0 1 3-3h9.5',
  link: 'M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1',
  highlighter: 'M14.5 4.5l5 5-8 8H6.5v-5zM4 20.5h8',
  save: 'M5 4h11l3 3v13H5zM8 4v5h7V4M8 20v-6h8v6',
  external: 'M13.5 4.5H19.5v6M19.5 4.5l-9 9M17 14v5.5H4.5V7H10',
  copy: 'M9 9h11v11H9zM15 9V4H4v11h5',
  settings:
    'M12 9a3 3 0 1 0 0 6 3 3 0 1 0 0-6zM19.4 13.5l1.6 1.2-2 3.4-1.9-.7a7.5 7.5 0 0 1-2 1.2l-.3 2h-4l-.3-2a7.5 7.5 0 0 1-2-1.2l-1.9.7-2-3.4 1.6-1.2a7.6 7.6 0 0 1 0-3l-1.6-1.2 2-3.4 1.9.7a7.5 7.5 0 0 1 2-1.2l.3-2h4l.3 2a7.5 7.5 0 0 1 2 1.2l1.9-.7 2 3.4-1.6 1.2a7.6 7.6 0 0 1 0 3z',
  sparkle: 'M12 3.5l1.8 5.2 5.2 1.8-5.2 1.8L12 17.5l-1.8-5.2L5 10.5l5.2-1.8zM18.5 15.5l.8 2.2 2.2.8-2.2.8-.8 2.2-.8-2.2-2.2-.8 2.2-.8z',
  download: 'M12 4v11M7.5 10.5L12 15l4.5-4.5M5 19.5h14',
  inbox: 'M4 13.5l2.5-8h11l2.5 8V19.5H4zM4 13.5h4.5l1.5 2.5h4l1.5-2.5H20',
} as const;

export type IconName = keyof typeof PATHS;
export const ICON_NAMES = Object.keys(PATHS) as IconName[];

export function Icon({ name, size, className }: { name: IconName; size?: number | string; className?: string }) {
  const dimension = size ?? '1.1em';
  return (
    <svg
      className={className ? `icon ${className}` : 'icon'}
      width={dimension}
      height={dimension}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.7}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      data-icon={name}
    >
      <path d={PATHS[name]} />
    </svg>
  );
}
