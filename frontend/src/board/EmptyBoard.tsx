// The board of a project without tasks: why it is empty, the way to scan the
// repository, and, where list items could be tasks, the offer of loose parsing.

import type { Snapshot } from '../backend/types';
import { EMPTY_TEXTS, emptyBoard, noCheckboxText, type EmptyBoard } from './board-model';

export function EmptyBoardView({
  snapshot,
  onSetLoose,
  onOpenScan,
}: {
  snapshot: Snapshot;
  onSetLoose?: (path: string, on: boolean) => void;
  onOpenScan(): void;
}) {
  const kind = emptyBoard(snapshot, onSetLoose !== undefined);
  const texts = EMPTY_TEXTS[kind.kind];
  return (
    <div className="empty-board">
      <h2>还没有 Project Task</h2>
      <p className="empty-board__sub">{texts.sub}</p>
      <p>{kind.kind === 'no-checkboxes' ? noCheckboxText(kind.paths) : texts.text}</p>
      <button type="button" className="button button--solid" onClick={onOpenScan}>
        扫描这个仓库
      </button>
      <p className="empty-board__note">找出仓库里早已写下、却从未被跟踪的 VORN 注释与 checkbox；扫描只读，不会改任何文件。</p>
      {kind.kind === 'no-checkboxes' && kind.loose && onSetLoose ? <LooseOffer loose={kind.loose} onSetLoose={onSetLoose} /> : null}
    </div>
  );
}

type LooseCandidates = NonNullable<Extract<EmptyBoard, { kind: 'no-checkboxes' }>['loose']>;

/** The offer to show the "- " list items of the sources as read-only tasks. */
function LooseOffer({ loose, onSetLoose }: { loose: LooseCandidates; onSetLoose: (path: string, on: boolean) => void }) {
  const sources = loose.sources;
  return (
    <div className="loose-offer">
      <p>
        不过{sources.length === 1 ? `「${(sources[0] as { path: string }).path}」` : `这 ${sources.length} 个文件`}里有「- 」列表项（
        {loose.candidates} 行）。
      </p>
      <p>试试宽松解析（Beta）：把列表项当作任务显示，只读、不改文件，随时可以关闭。普通 Markdown 的列表并不都是任务，请自行判断。</p>
      <div className="loose-offer__actions">
        {sources.map((source) => (
          <button key={source.path} type="button" className="button" onClick={() => onSetLoose(source.path, true)}>
            {sources.length === 1 ? '启用宽松解析' : `启用：${source.path}`}
          </button>
        ))}
      </div>
    </div>
  );
}
