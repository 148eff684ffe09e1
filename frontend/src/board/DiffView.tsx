import { Fragment } from 'react';
import './diff.css';
import { collapseRows, diffRows, type DiffData, type DiffSide } from './diff-rows';

export type { DiffData } from './diff-rows';

interface Props {
  diff: DiffData;
  leftLabel: string;
  rightLabel: string;
  fullContext?: boolean;
}

function Cells({ side, mark }: { side: DiffSide; mark: 'removed' | 'added' }) {
  const className =
    side.kind === 'empty' ? 'diff-cell diff-cell--empty' : side.kind === mark ? `diff-cell diff-cell--${mark}` : 'diff-cell';
  return (
    <>
      <td className="diff-line-number">{side.line ?? ''}</td>
      <td className={className}>{side.text}</td>
    </>
  );
}

/** The side-by-side diff of a left and a right text, as every preview shows it. */
export function DiffView({ diff, leftLabel, rightLabel, fullContext = false }: Props) {
  if (diff.added === 0 && diff.removed === 0) {
    return <p className="diff-same">两侧内容相同，没有需要确认的改动。</p>;
  }
  const rows = diffRows(diff.hunks);
  const items = fullContext ? rows.map((row) => ({ type: 'row' as const, row })) : collapseRows(rows);
  const table = (
    <table className="diff-table" aria-label="左右对比">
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
                <Cells side={item.row.left} mark="removed" />
                <Cells side={item.row.right} mark="added" />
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
        table
      )}
      <p className="diff-summary">
        右侧新增 {diff.added} 行，左侧移除 {diff.removed} 行
      </p>
    </div>
  );
}
