import { describe, expect, it } from 'vitest';
import { memoryWorkspaceApi } from './api';
import { ProfileSaver, observedLines } from './model';
import { checkEnvironment, checkWorkspaceList, emptyProfile, type ProjectProfile, type Workspace } from './types';

/** A desktop stand-in whose saves finish only when the test lets them. */
function slowStore() {
  const sent: ProjectProfile[] = [];
  const finish: (() => void)[] = [];
  let stored = emptyProfile();
  const save = (p: ProjectProfile) =>
    new Promise<ProjectProfile>((resolve) => {
      sent.push(p);
      finish.push(() => {
        stored = { ...p, lifecycle_status: p.lifecycle_status.trim() || 'active', updated_at: sent.length };
        resolve(stored);
      });
    });
  return { sent, finish, save, stored: () => stored };
}

const quietEvents = { changed() {}, busy() {}, saved() {}, failed() {} };

describe('ProfileSaver', () => {
  it('two quick edits both reach the store, the later save carrying both', async () => {
    const store = slowStore();
    const saver = new ProfileSaver(emptyProfile(), store.save, quietEvents);
    const first = saver.change({ description: 'goal' });
    const second = saver.change({ next_action: 'ship' });
    // Only one save runs at a time.
    await Promise.resolve();
    expect(store.sent).toHaveLength(1);
    store.finish[0]!();
    await first;
    // The answer of the first save does not undo the second edit.
    expect(saver.current.next_action).toBe('ship');
    await new Promise((r) => setTimeout(r, 0));
    expect(store.sent).toHaveLength(2);
    store.finish[1]!();
    await second;
    expect(store.stored()).toMatchObject({ description: 'goal', next_action: 'ship', lifecycle_status: 'active' });
    expect(saver.current).toEqual(store.stored());
  });

  it('a failed save is reported and the next edit saves the whole working copy', async () => {
    const errors: unknown[] = [];
    const busy: boolean[] = [];
    let calls = 0;
    const sent: ProjectProfile[] = [];
    const saver = new ProfileSaver(
      emptyProfile(),
      async (p) => {
        calls += 1;
        sent.push(p);
        if (calls === 1) throw new Error('注册项目不存在: x');
        return { ...p, updated_at: 7 };
      },
      { ...quietEvents, failed: (e) => errors.push(e), busy: (on) => busy.push(on) },
    );
    await saver.change({ blockers: 'b' });
    await saver.change({ project_type: 'web' });
    expect(errors).toHaveLength(1);
    expect(sent[1]).toMatchObject({ blockers: 'b', project_type: 'web' });
    expect(busy).toEqual([true, false, true, false]);
  });
});

describe('observedLines', () => {
  it('lists only what applies, and always the sources', () => {
    const none = { package_manager: null, runtimes: [], commands: [], services: [], ports: [], env_var_names: [], source_files: [] };
    expect(observedLines(none)).toEqual([{ label: '来源：', text: '' }]);
    const some = { ...none, package_manager: 'pnpm', commands: [{ name: 'build', source: 'Makefile' }, { name: 'test', source: 'Makefile' }], source_files: ['Makefile', 'pnpm-lock.yaml'] };
    expect(observedLines(some).map((l) => l.label + l.text)).toEqual(['包管理器：pnpm', '命令：build · test', '来源：Makefile · pnpm-lock.yaml']);
  });
});

describe('shape checks', () => {
  it('refuse malformed results with a text naming the command', () => {
    expect(() => checkWorkspaceList('workspace_list')({})).toThrow('workspace_list 返回的结果格式无效');
    expect(() => checkWorkspaceList('workspace_list')([{ id: 'a', name: 'n', description: '', projects: [{ id: 1 }] }])).toThrow();
    expect(() => checkEnvironment('environment_get')({ declared_json: '{}', observed: null, scanned_at: null, confirmed_at: null, status: 'odd' })).toThrow();
    expect(checkEnvironment('environment_get')({ declared_json: '{}', observed: null, scanned_at: null, confirmed_at: null, status: 'unscanned' }).status).toBe('unscanned');
  });
});

describe('demo registry', () => {
  it('shares a folder between workspaces and refuses what the desktop refuses', async () => {
    const api = memoryWorkspaceApi();
    await api.create('A', '');
    await api.create('B', '');
    const [a, b] = (await api.list()) as [Workspace, Workspace];
    const path = (await api.pickDirectory('选择项目根目录')) as string;
    expect(path).toMatch(/^\/mock\/project-\d+$/);
    const first = await api.addProject(a.id, path);
    const second = await api.addProject(b.id, path);
    expect(first.created).toBe(true);
    expect(second.created).toBe(false);
    expect(second.project.workspace_ids).toEqual([a.id, b.id]);
    await expect(api.create('  ', '')).rejects.toThrow('工作空间名称不能为空');
    await expect(api.removeProject(a.id, 'pmock999')).rejects.toThrow('注册项目不存在: pmock999');
    await expect(api.setDeclaredEnvironment(first.project.id, '{')).rejects.toThrow('声明环境必须是合法 JSON');
    const other = await api.addProject(a.id, '/mock/other');
    await expect(api.relinkProject(other.project.id, path)).rejects.toThrow(`路径已被其他项目注册: ${path}`);
    await api.remove(a.id);
    const [left] = (await api.list()) as [Workspace];
    expect(left.projects.map((p) => p.workspace_ids)).toEqual([[b.id]]);
  });
});
