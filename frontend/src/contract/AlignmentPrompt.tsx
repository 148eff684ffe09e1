// The alignment prompt of the scan and history view: the built-in instructions
// an agent is given to check the task list against the code. It only shows;
// the view loads the text as one of its operations (ReviewView).

interface Props {
  text: string | null;
  /** The prompt is being read. */
  loading: boolean;
  /** Another operation of the view runs. */
  disabled: boolean;
  onLoad(): void;
}

export function AlignmentPrompt({ text, loading, disabled, onLoad }: Props) {
  return (
    <section className="view-panel alignment-prompt" aria-labelledby="alignment-prompt-title">
      <header className="review-panel__head">
        <h2 id="alignment-prompt-title">对齐提示词</h2>
        <p className="view-panel__note">
          交给 agent 执行，再用 <code>vorn align --review</code> 校验它的回复。
        </p>
      </header>
      <div className="view-panel__actions">
        <button type="button" className="button" disabled={disabled || loading} onClick={onLoad}>
          对齐提示词
        </button>
      </div>
      {text !== null && (
        <textarea className="alignment-prompt__text mono" aria-label="对齐提示词" readOnly rows={12} value={text} />
      )}
    </section>
  );
}
