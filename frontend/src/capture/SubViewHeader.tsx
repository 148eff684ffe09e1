// The header of a view reached from another one (capture sorting from the
// inbox, a source preview from the board): a breadcrumb trail back to the
// parent, a back button, the title and what follows it.

import type { ReactNode } from 'react';
import './sub-view.css';

interface Props {
  parent: string;
  current: string;
  backLabel: string;
  onBack(): void;
  title: ReactNode;
  children?: ReactNode;
}

export function SubViewHeader({ parent, current, backLabel, onBack, title, children }: Props) {
  return (
    <header className="sub-view__header">
      <div className="sub-view__trail">
        <nav className="sub-view__crumbs" aria-label="面包屑">
          <ol>
            <li>
              <button type="button" onClick={onBack}>
                {parent}
              </button>
            </li>
            <li aria-hidden="true">/</li>
            <li aria-current="page">{current}</li>
          </ol>
        </nav>
        <button type="button" className="button button--small" onClick={onBack}>
          {backLabel}
        </button>
      </div>
      <h1 className="sub-view__title">{title}</h1>
      {children}
    </header>
  );
}
