// A scripted stand-in for the shell's bridge in unit tests.

import { NOT_BUILT_COMMANDS } from '../backend/commands';
import type { NativeBridge, NativeEvent, OpenDialogOptions } from '../bridge/native';

export type Answer = { value: unknown } | { error: unknown } | ((args: Record<string, unknown>) => unknown);

export class FakeBridge implements NativeBridge {
  label = 'main';
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  dialogs: OpenDialogOptions[] = [];
  dialogAnswer: unknown = null;
  hidden = 0;
  private answers = new Map<string, Answer>();
  private listeners = new Map<string, Set<(event: NativeEvent) => void>>();

  /** Scripts a command's answer; a command the desktop does not register cannot be scripted. */
  answer(cmd: string, answer: Answer): this {
    if (NOT_BUILT_COMMANDS.has(cmd)) throw new Error(`the desktop does not register ${cmd}; a fake bridge cannot answer it`);
    this.answers.set(cmd, answer);
    return this;
  }

  /**
   * Scripts a command that the desktop does not register yet. Only for tests of
   * the backend layer's result checks and of controller operations that no
   * view reaches until the command lands; a view's test never uses it.
   */
  answerNotYetRegistered(cmd: string, answer: Answer): this {
    if (!NOT_BUILT_COMMANDS.has(cmd)) throw new Error(`${cmd} is registered; use answer()`);
    this.answers.set(cmd, answer);
    return this;
  }

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const answer = this.answers.get(cmd);
    if (!answer) throw `Command ${cmd} not found`;
    if (typeof answer === 'function') return answer(args);
    if ('error' in answer) throw answer.error;
    return JSON.parse(JSON.stringify(answer.value ?? null)) as unknown;
  }

  listen(event: string, handler: (event: NativeEvent) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => void set.delete(handler);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler({ event, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  async hideWindow(): Promise<unknown> {
    this.hidden += 1;
    return null;
  }

  async openDialog(options: OpenDialogOptions): Promise<unknown> {
    this.dialogs.push(options);
    return this.dialogAnswer;
  }

  convertFileSrc(path: string): string {
    return `asset://localhost/${encodeURIComponent(path)}`;
  }
}
