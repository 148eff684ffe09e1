// The alignment prompt of the scan and history view: the built-in instructions
// an agent is given to check the task list against the code.

import { useEffect, useRef, useState } from 'react';
import './contract.css';

export interface AlignmentPromptProps {
  load(): Promise<string>;
  /** Another operation of the view runs. */
  disabled?: boolean;
  /** Told when loading starts and ends, so the view runs one operation at a time. */
  onBusy?(busy: boolean): void;
  onError?(message: string): void;
}

const message = (error: unknown) => (error instanceof Error ? error.message : typeof error === 'string' ? error : String(error));

export function AlignmentPrompt({ load, disabled = false, onBusy, onError }: AlignmentPromptProps) {
  const [text, setText] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const show = async () => {
    setBusy(true);
    setError(null);
    onBusy?.(true);
    try {
      const prompt = await load();
      if (live.current) setText(prompt);
    } catch (failure) {
      if (!live.current) return;
      if (onError) onError(message(failure));
      else setError(message(failure));
    } finally {
      if (live.current) {
        setBusy(false);
        onBusy?.(false);
      }
    }
  };

  return (
    <div className="alignment-prompt">
      <button type="button" className="button button--small" disabled={disabled || busy} onClick={() => void show()}>
        对齐提示词
      </button>
      {error !== null && (
        <div className="contract-view__error" role="alert">
          {error}
        </div>
      )}
      {text !== null && (
        <section className="alignment-prompt__panel" aria-label="对齐提示词">
          <h2>对齐提示词</h2>
          <p className="alignment-prompt__note">
            交给 agent 执行，再用 <code>vorn align --review</code> 校验它的回复。
          </p>
          <textarea className="alignment-prompt__text mono" readOnly rows={12} value={text} />
        </section>
      )}
    </div>
  );
}
