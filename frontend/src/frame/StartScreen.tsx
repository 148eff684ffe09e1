// The main window without a snapshot: loading, no project, or a failed load.

import { useState } from 'react';
import { Icon } from '../look/icons';
import { Ribbon } from '../look/Ribbon';

export interface StartScreenProps {
  phase: 'loading' | 'no-project' | 'load-error';
  onChoose(): void;
  onCreate(): void;
  onReload(): void;
}

export function StartScreen({ phase, onChoose, onCreate, onReload }: StartScreenProps) {
  const [guideOpen, setGuideOpen] = useState(false);
  if (phase === 'loading') {
    return (
      <section className="loading-state" aria-label="正在载入桌面工作台">
        <div className="loading-state__heading">
          <span className="skeleton skeleton--title" />
          <span className="skeleton skeleton--line" />
        </div>
        <div className="loading-state__columns">
          {[0, 1, 2].map((i) => (
            <div key={i} className="loading-state__column">
              <span className="skeleton skeleton--line" />
              <span className="skeleton skeleton--card" />
              <span className="skeleton skeleton--card" />
            </div>
          ))}
        </div>
      </section>
    );
  }
  if (phase === 'load-error') {
    return (
      <section className="project-empty project-empty--error">
        <Ribbon variant="hero" />
        <div className="project-empty__body">
          <header className="project-empty__heading">
            <h1>项目没有载入</h1>
            <p className="project-empty__subtitle">原文件未被改写</p>
          </header>
          <p>桌面端未能读取项目目录。检查路径和访问权限后重试；原文件没有被改写。</p>
          <div className="project-empty__actions">
            <button type="button" className="button button--solid" onClick={onChoose}>
              <Icon name="folder" />
              选择其他项目
            </button>
            <button type="button" className="button" onClick={onReload}>
              <Icon name="refresh" />
              重新载入
            </button>
          </div>
        </div>
      </section>
    );
  }
  return (
    <section className="project-empty">
      <Ribbon variant="hero" />
      <div className="project-empty__body">
        <header className="project-empty__heading">
            <h1>选择项目目录</h1>
            <p className="project-empty__subtitle">发现任务来源</p>
          </header>
        <p>递归查找 VORN.md、VORN 和 VORN.txt，保留每项任务的来源。没有任务文件也能打开；普通清单只读预览，确认后才接管。</p>
        <div className="project-empty__actions">
          <button type="button" className="button button--solid" onClick={onChoose}>
            <Icon name="folder" />
            选择项目
          </button>
        </div>
        <button
          type="button"
          className="project-empty__toggle"
          aria-expanded={guideOpen}
          aria-controls="project-empty-guide"
          onClick={() => setGuideOpen((open) => !open)}
        >
          还没有 VORN.md？
          <Icon name="chevron" />
        </button>
        {guideOpen && (
          <div className="project-empty__guide" id="project-empty-guide">
            <p>
              在已有仓库里，推荐先跑 <code>vorn scan</code>：它会找出仓库里早已写下、却从未被跟踪的 VORN 注释与 checkbox，且完全不写盘；或用{' '}
              <code>vorn init</code> 创建一份标准清单。
            </p>
            <p>
              也可以由桌面端创建：下一步会打开目录选择框，<strong>将在所选目录写入一份空的 VORN.md</strong>
              （列结构 Vorn / Doing / Done）。这是显式动作，桌面端不会自行创建任何文件。
            </p>
            <button type="button" className="button" onClick={onCreate}>
              选择目录并创建 VORN.md
            </button>
          </div>
        )}
        <p className="project-empty__path">Project Root → Task Source → Project Task</p>
      </div>
    </section>
  );
}
