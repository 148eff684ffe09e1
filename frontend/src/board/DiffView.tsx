import { Fragment } from 'react';
import './diff.css';
import { collapseRows, diffRows, type DiffData, type DiffSide } from './diff-rows';

export type { DiffData } from './diff-rows';

interface Props {
  diff: DiffData;
  leftLabel: string;
  rightLabel: string;
  fullContext?: boolean;
  /**
   * The left side is an earlier version being restored: its own lines come
   * back (marked restored) and the right side's own lines go (marked dropped).
   */
  restore?: boolean;
}

type Mark = 'removed' | 'added' | 'restored' | 'dropped';

function Cells({ side, own, mark }: { side: DiffSide; own: 'removed' | 'added'; mark: Mark }) {
  const className = side.kind === 'empty' ? 'diff-cell diff-cell--empty' : side.kind === own ? `diff-cell diff-cell--${mark}` : 'diff-cell';
  return (
    <>
      <td className="diff-line-number">{side.line ?? ''}</td>
      <td className={className}>{side.text}</td>
    </>
  );
}

/** The side-by-side diff of a left and a right text, as every preview shows it. */
export function DiffView({ diff, leftLabel, rightLabel, fullContext = false, restore = false }: Props) {
  if (diff.added === 0 && diff.removed === 0) {
    return <p className="diff-same">两侧内容相同，没有需要确认的改动。</p>;
  }
  const rows = diffRows(diff.hunks);
  const items = fullContext ? rows.map((row) => ({ type: 'row' as const, row })) : collapseRows(rows);
  const table = (
    <table className="diff-table" aria-label="左右对比">
      <colgroup>
        <col className="diff-col-number" />
        <col />
        <col className="diff-col-number" />
        <col />
      </colgroup>
      <thead>
        <tr>
          <th colSpan={2}>{leftLabel}</th>
          <th colSpan={2}>{rightLabel}</th>
        </tr>
      </thead>
      <tbody>
        {items.map((item, index) =>
          item.type === 'skip' ? (
            <tr key={index} className="diff-skip">
              <td colSpan={4}>省略 {item.count} 行未改动</td>
            </tr>
          ) : (
            <Fragment key={index}>
              <tr>
                <Cells side={item.row.left} own="removed" mark={restore ? 'restored' : 'removed'} />
                <Cells side={item.row.right} own="added" mark={restore ? 'dropped' : 'added'} />
              </tr>
            </Fragment>
          ),
        )}
      </tbody>
    </table>
  );
  return (
    <div className="diff-view">
      {fullContext ? (
        <div className="diff-scroll" tabIndex={0} role="region" aria-label="完整差异，可滚动查看">
          {table}
        </div>
      ) : (
        <div className="diff-frame">{table}</div>
      )}
      <p className="diff-summary">
        {restore ? `恢复后加回左侧 ${diff.removed} 行，去掉右侧 ${diff.added} 行` : `右侧新增 ${diff.added} 行，左侧移除 ${diff.removed} 行`}
      </p>
    </div>
  );
}
