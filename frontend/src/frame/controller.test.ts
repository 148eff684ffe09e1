import { describe, expect, it } from 'vitest';
import projectFixture from '../fixtures/project-snapshot.json';
import { createDesktopBackend } from '../backend/desktop';
import { memoryStorage } from '../settings/storage';
import { FakeBridge } from '../test-support/fake-bridge';
import { createProjectController } from './controller';
import notBuilt from '../backend/not-built-commands.json';

const status = { startup_ms: 412, shortcut_status: { status: 'registered' } };
const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

function setup(bridge: FakeBridge, storage = memoryStorage()) {
  bridge.answer('capture_list', { value: [] });
  const controller = createProjectController(createDesktopBackend(bridge), storage, () => true);
  return controller;
}

describe('the first load', () => {
  it('shows the snapshot and the desktop status', async () => {
    const bridge = new FakeBridge().answer('desktop_status', { value: status }).answer('snapshot', { value: projectFixture });
    const controller = setup(bridge);
    await controller.start();
    const state = controller.getState();
    expect(state.phase).toBe('ready');
    expect(state.snapshot?.revision).toBe(projectFixture.revision);
    expect(state.status).toEqual({
      projectPath: '/home/dev/app',
      syncState: 'watching',
      shortcutState: 'registered',
      shortcutMessage: null,
      startupMs: 412,
    });
    expect(state.banner).toBeNull();
  });

  it('shows the project choice without a banner when no project is open', async () => {
    const bridge = new FakeBridge()
      .answer('desktop_status', { value: { startup_ms: null, shortcut_status: { status: 'error', message: 'grabbed' } } })
      .answer('snapshot', { error: 'no project is open' });
    const controller = setup(bridge);
    await controller.start();
    expect(controller.getState()).toMatchObject({ phase: 'no-project', banner: null });
    expect(controller.getState().status).toMatchObject({ shortcutState: 'unavailable', shortcutMessage: 'grabbed', syncState: 'idle' });
  });

  it('shows the load error with its banner, and a parse failure lights the sync state', async () => {
    const bridge = new FakeBridge()
      .answer('desktop_status', { error: 'desktop status lock is poisoned' })
      .answer('snapshot', { error: 'git conflict marker found on line 3; file is read-only' });
    const controller = setup(bridge);
    await controller.start();
    expect(controller.getState().phase).toBe('load-error');
    expect(controller.getState().banner?.title).toBe('VORN.md 暂时无法解析');
    expect(controller.getState().status.syncState).toBe('error');
    expect(controller.getState().status.shortcutState).toBe('unknown');
  });

  it('restores the stored selected source of a multi-source project', async () => {
    const selected = { ...clone(projectFixture), selected_source: '/home/dev/app/VORN.md' };
    const bridge = new FakeBridge()
      .answer('desktop_status', { value: status })
      .answer('snapshot', { value: projectFixture })
      .answer('project_snapshot', { value: selected });
    const storage = memoryStorage({
      'vorn.selected-source:/home/dev/app': JSON.stringify('/home/dev/app/VORN.md'),
      'vorn.loose-sources.v1:/home/dev/app': JSON.stringify(['/home/dev/app/notes.md']),
    });
    const controller = setup(bridge, storage);
    await controller.start();
    expect(bridge.calls.find((c) => c.cmd === 'project_snapshot')?.args).toEqual({
      sourcePath: '/home/dev/app/VORN.md',
      looseSources: ['/home/dev/app/notes.md'],
    });
    expect(controller.getState().snapshot?.selected_source).toBe('/home/dev/app/VORN.md');
  });

  it('ignores a stored source that is no longer listed', async () => {
    const bridge = new FakeBridge().answer('desktop_status', { value: status }).answer('snapshot', { value: projectFixture });
    const controller = setup(bridge, memoryStorage({ 'vorn.selected-source:/home/dev/app': '"/home/dev/app/gone.md"' }));
    await controller.start();
    expect(bridge.calls.map((c) => c.cmd)).not.toContain('project_snapshot');
    expect(controller.getState().phase).toBe('ready');
  });
});

describe('snapshot events', () => {
  it('reads the snapshot again on a change and raises the banner on a watcher error', async () => {
    let revision = 'r1';
    const bridge = new FakeBridge()
      .answer('desktop_status', { value: status })
      .answer('snapshot', () => ({ ...clone(projectFixture), revision }));
    const controller = setup(bridge);
    await controller.start();
    revision = 'r2';
    bridge.emit('desktop://snapshot-changed', { project_path: 'ignored', revision: 'ignored' });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(controller.getState().snapshot?.revision).toBe('r2');
    bridge.emit('desktop://snapshot-error', 'timed out after 2000ms waiting for advisory lock /home/dev/app/.VORN.md.lock');
    expect(controller.getState().banner?.title).toBe('项目文件暂时繁忙');
    expect(controller.getState().status.syncState).toBe('error');
    // the unchanged file read again successfully: watching again, banner gone
    await controller.refreshSnapshot();
    expect(controller.getState()).toMatchObject({ banner: null, status: { syncState: 'watching' } });
    controller.stop();
    expect(bridge.listenerCount('desktop://snapshot-changed')).toBe(0);
  });

  it('drops a fetch answer made stale by a newer fetch', async () => {
    const answers: ((value: unknown) => void)[] = [];
    const bridge = new FakeBridge()
      .answer('desktop_status', { value: status })
      .answer('snapshot', () => new Promise((resolve) => answers.push(resolve)));
    const controller = setup(bridge);
    const started = controller.start();
    await new Promise((resolve) => setTimeout(resolve, 0));
    const again = controller.refreshSnapshot();
    await new Promise((resolve) => setTimeout(resolve, 0));
    answers[1]!({ ...clone(projectFixture), revision: 'newer' });
    answers[0]!({ ...clone(projectFixture), revision: 'older' });
    await Promise.all([started, again]);
    expect(controller.getState().snapshot?.revision).toBe('newer');
  });
});

describe('opening projects', () => {
  it('opens the chosen folder, and a cancelled dialog changes nothing', async () => {
    const bridge = new FakeBridge()
      .answer('desktop_status', { value: status })
      .answer('snapshot', { error: 'no project is open' })
      .answer('open_project', { value: projectFixture });
    const controller = setup(bridge);
    await controller.start();
    await controller.chooseProject();
    expect(controller.getState().phase).toBe('no-project');
    bridge.dialogAnswer = '/home/dev/app';
    await controller.chooseProject();
    expect(controller.getState()).toMatchObject({ phase: 'ready', sourceBusy: false, banner: null });
    expect(controller.getState().busyKeys.size).toBe(0);
  });

  it('shows the banner of a failed open and the load-error page when nothing was shown', async () => {
    const bridge = new FakeBridge()
      .answer('desktop_status', { value: status })
      .answer('snapshot', { error: 'no project is open' })
      .answer('open_project', { error: 'I/O error for /home/dev/private: Permission denied (os error 13)' });
    bridge.dialogAnswer = '/home/dev/private';
    const controller = setup(bridge);
    await controller.start();
    await controller.chooseProject();
    expect(controller.getState().phase).toBe('load-error');
    expect(controller.getState().banner).toEqual({
      tone: 'error',
      title: '操作没有完成',
      detail: 'I/O error for /home/dev/private: Permission denied (os error 13)',
    });
  });
});

describe('a desktop without some commands', () => {
  it('leaves the capture list idle and never asks for it', async () => {
    const bridge = new FakeBridge().answer('desktop_status', { value: status }).answer('snapshot', { value: projectFixture });
    const controller = createProjectController(createDesktopBackend(bridge), memoryStorage(), (cmd) => cmd !== 'capture_list');
    await controller.start();
    await controller.refreshCaptures();
    expect(bridge.calls.map((c) => c.cmd)).not.toContain('capture_list');
    expect(controller.getState()).toMatchObject({ phase: 'ready', banner: null, captures: [], capturesLoading: false });
  });

  it('refuses to script a command the desktop does not register', () => {
    // Any name still listed as not built; none left means nothing to refuse.
    const [unbuilt] = notBuilt.names as string[];
    if (unbuilt === undefined) return;
    expect(() => new FakeBridge().answer(unbuilt, { value: null })).toThrow(`does not register ${unbuilt}`);
  });
});

describe('a source that cannot be read', () => {
  const broken = () => {
    const snapshot = clone(projectFixture);
    snapshot.sources[0] = { ...snapshot.sources[0]!, status: "error", writable: false, error: "git conflict marker found on line 9; file is read-only" as never };
    snapshot.warnings = ['/home/dev/app/VORN.md: git conflict marker found on line 9; file is read-only'];
    snapshot.revision = 'broken';
    return snapshot;
  };

  it('keeps the parse banner and the error light up until the file reads again', async () => {
    let answer: unknown = broken();
    const bridge = new FakeBridge().answer('desktop_status', { value: status }).answer('snapshot', () => answer);
    const controller = setup(bridge);
    await controller.start();
    expect(controller.getState()).toMatchObject({
      phase: 'ready',
      status: { syncState: 'error' },
      banner: { tone: 'error', title: 'VORN.md 暂时无法解析', detail: '界面保持只读，修复 frontmatter 或 Git 冲突标记后再重新载入。' },
    });
    // a later read of the same broken file keeps it up
    await controller.refreshSnapshot();
    expect(controller.getState().banner?.title).toBe('VORN.md 暂时无法解析');
    answer = clone(projectFixture);
    bridge.emit('desktop://snapshot-changed', { project_path: 'ignored', revision: 'ignored' });
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(controller.getState().status.syncState).toBe('watching');
    expect(controller.getState().banner).toBeNull();
  });
});

describe('a cancelled folder dialog', () => {
  it('changes nothing: a queued write is still sent and the project never turns busy', async () => {
    const pending: ((value: unknown) => void)[] = [];
    const bridge = new FakeBridge()
      .answer('desktop_status', { value: status })
      .answer('snapshot', { value: projectFixture })
      .answer('project_mutate', () => new Promise((resolve) => pending.push(resolve)));
    const controller = setup(bridge);
    await controller.start();
    const busySeen: boolean[] = [];
    controller.subscribe(() => busySeen.push(controller.getState().sourceBusy));
    const task = controller.getState().snapshot!.tasks.find((t) => t.source_writable)!;
    const first = controller.setBody(task.id!, 'first');
    const second = controller.setBody(task.id!, 'second');
    bridge.dialogAnswer = null;
    await controller.chooseProject();
    pending.shift()!(clone(projectFixture));
    await new Promise((resolve) => setTimeout(resolve, 0));
    pending.shift()!(clone(projectFixture));
    expect(await first).toBe(true);
    expect(await second).toBe(true);
    expect(bridge.calls.filter((c) => c.cmd === 'project_mutate')).toHaveLength(2);
    expect(busySeen).not.toContain(true);
    expect(controller.getState().banner).toBeNull();
  });
});
