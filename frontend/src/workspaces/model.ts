// What the workspace views compute: the profile saver that never loses an
// edit, and the lines of an observed environment.

import type { ObservedEnvironment, ProjectProfile } from './types';

export type ProfileChange = Partial<Omit<ProjectProfile, 'updated_at'>>;

export interface ProfileSaverEvents {
  /** The working copy changed (an edit, or a save's answer). */
  changed(profile: ProjectProfile): void;
  /** A save began (true) or the last queued save ended (false). */
  busy(on: boolean): void;
  saved(): void;
  failed(error: unknown): void;
}

/**
 * One working copy of a project's profile. Every change lands in it at once;
 * saves run one after another, each sending the whole copy as it is when the
 * save starts, so two quick edits both reach the desktop. A save's answer is
 * taken over only when no later edit is waiting to be saved.
 */
export class ProfileSaver {
  private working: ProjectProfile;
  private chain: Promise<void> = Promise.resolve();
  private pending = 0;
  private edits = 0;

  constructor(
    initial: ProjectProfile,
    private readonly save: (profile: ProjectProfile) => Promise<ProjectProfile>,
    private readonly events: ProfileSaverEvents,
  ) {
    this.working = initial;
  }

  get current(): ProjectProfile {
    return this.working;
  }

  /** Lays `change` over the working copy and queues a save; resolves when that save has ended. */
  change(change: ProfileChange): Promise<void> {
    this.working = { ...this.working, ...change };
    this.edits += 1;
    this.events.changed(this.working);
    this.pending += 1;
    if (this.pending === 1) this.events.busy(true);
    const run = async () => {
      const sentAt = this.edits;
      try {
        const stored = await this.save({ ...this.working, tech_stack: [...this.working.tech_stack] });
        this.working = sentAt === this.edits ? stored : { ...this.working, updated_at: stored.updated_at };
        this.events.changed(this.working);
        this.events.saved();
      } catch (error) {
        this.events.failed(error);
      } finally {
        this.pending -= 1;
        if (this.pending === 0) this.events.busy(false);
      }
    };
    this.chain = this.chain.then(run);
    return this.chain;
  }
}

/** The observed environment as the panel lists it: label and text, only the lines that apply. */
export function observedLines(observed: ObservedEnvironment): { label: string; text: string }[] {
  const lines: { label: string; text: string }[] = [];
  if (observed.package_manager) lines.push({ label: '包管理器：', text: observed.package_manager });
  const joined = (label: string, items: string[]) => {
    if (items.length > 0) lines.push({ label, text: items.join(' · ') });
  };
  joined('运行时：', observed.runtimes);
  joined('命令：', observed.commands.map((c) => c.name));
  joined('服务：', observed.services);
  joined('端口：', observed.ports);
  joined('环境变量（仅名称）：', observed.env_var_names);
  lines.push({ label: '来源：', text: observed.source_files.join(' · ') });
  return lines;
}
