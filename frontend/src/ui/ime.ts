// Enter never submits while an input method is composing text.

interface KeyLike {
  key?: string;
  keyCode?: number;
  isComposing?: boolean;
  nativeEvent?: { isComposing?: boolean; keyCode?: number };
}

/** True while an input method composes (also for the Enter that ends a composition: key code 229). */
export function isComposing(event: KeyLike): boolean {
  return (
    event.isComposing === true ||
    event.nativeEvent?.isComposing === true ||
    event.keyCode === 229 ||
    event.nativeEvent?.keyCode === 229 ||
    event.key === 'Process'
  );
}

/** True for an Enter key press that may submit: not composing, and `Shift` not held when `allowShiftNewline`. */
export function isSubmitEnter(event: KeyLike & { shiftKey?: boolean }, options: { allowShiftNewline?: boolean } = {}): boolean {
  if (event.key !== 'Enter' || isComposing(event)) return false;
  return !(options.allowShiftNewline && event.shiftKey);
}
