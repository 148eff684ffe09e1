// The main window: sidebar, work area, bottom tab bar, and the panels over
// them.

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { analytics } from '../analytics/index';
import { activeBridge, backend, backendMode, desktopInvoke, isReadOnlyService, serviceProject, type BackendMode } from '../backend/index';
import { commandAvailable } from '../backend/commands';
import { BoardView } from '../board/BoardView';
import { CommandBar } from '../board/CommandBar';
import { ProjectDialog } from '../board/ProjectDialog';
import { QuadrantView } from '../board/QuadrantView';
import { CompletionDialogs, useCompletionFlows } from '../board/CompletionDialogs';
import { settingsStore } from '../settings/app-settings';
import { commandSecretStore, unavailableSecretStore } from '../settings/secrets';
import { AGENT_HINT_KEY, dismiss, isDismissed } from '../settings/device-keys';
import { loadSyncConfig } from '../settings/sync-config';
import { browserStorage } from '../settings/storage';
import { useAppSettings } from '../settings/use-settings';
import { Icon } from '../look/icons';
import { AiView } from '../ai/AiView';
import { overviewApi } from '../overview/api';
import { OverviewView } from '../overview/OverviewView';
import { conversionTarget } from '../ai/model';
import { useAiFeed } from '../ai/use-feed';
import { CaptureSortingView } from '../capture/CaptureSortingView';
import { ReviewView } from '../scan/ReviewView';
import { SourcePreview } from '../board/SourcePreview';
import { ColumnSetupHost, columnSetupRequest, type ColumnSetupRequest } from '../board/ColumnSetupDialog';
import { SourceStrip } from '../sources/SourceStrip';
import { BatchAdoptDialog } from '../sources/BatchAdoptDialog';
import { EnrollmentDialog } from '../sources/EnrollmentDialog';
import { enrollmentStore, initiallyTicked } from '../sources/enrollment';
import { useEnrollment } from '../sources/use-enrollment';
import { ContractView } from '../contract/ContractView';
import { ProviderDialog } from '../settings/ProviderDialog';
import { OnboardingWizard } from './OnboardingWizard';
import { READING_RELOAD, emitAppEvent, listenAppEvents } from './app-events';
import type { ProjectController } from './controller';
import { goalCount, quadrantCount } from './counts';
import { useModelCounts } from './nav-counts';
import { routeContent, type Route } from './routing';
import { SettingsPanel, type SettingsSection } from './SettingsPanel';
import { Sidebar } from './Sidebar';
import { StartScreen } from './StartScreen';
import { StatusBanner } from './StatusBanner';
import { TabBar } from './TabBar';
import { START_VIEW, type NavViewId, type ViewId } from '../app/view-ids';
import { viewLabel } from './views';
import { WorkspacesView } from '../workspaces/WorkspacesView';
import { ReadingView } from '../reading/ReadingView';
import { ReadingSyncControl } from '../reading/sync/SyncPanel';
import { useReadingModel } from '../reading/use-reading';
import { workspaceApi } from '../workspaces/api';

function ViewPlaceholder({ view }: { view: ViewId }) {
  return (
    <section className="view-placeholder" data-view={view}>
      <h1>{viewLabel(view)}</h1>
    </section>
  );
}

function Note({ text, action, onAction }: { text: string; action?: string; onAction?(): void }) {
  return (
    <section className="view-note">
      <p>{text}</p>
      {action && (
        <button type="button" className="button" onClick={onAction}>
          {action}
          <Icon name="arrow" />
        </button>
      )}
    </section>
  );
}

function secretStore() {
  return backendMode() === 'desktop' ? commandSecretStore((cmd, args) => desktopInvoke(cmd, args)) : unavailableSecretStore;
}

export function App({ controller }: { controller: ProjectController }) {
  const state = useSyncExternalStore(controller.subscribe, controller.getState, controller.getState);
  const settings = useAppSettings();
  const modelCounts = useModelCounts();
  const mode: BackendMode | null = backendMode();
  const [view, setView] = useState<ViewId>(START_VIEW);
  const [settingsSection, setSettingsSection] = useState<SettingsSection | null>(null);
  const [agentHintDismissed, setAgentHintDismissed] = useState(() => isDismissed(browserStorage(), AGENT_HINT_KEY));
  const [projectDialogOpen, setProjectDialogOpen] = useState(false);
  const [providerOpen, setProviderOpen] = useState(false);
  const [wizardOpen, setWizardOpen] = useState(false);
  const [columnSetup, setColumnSetup] = useState<ColumnSetupRequest | null>(null);
  const closeColumnSetup = useCallback(() => setColumnSetup(null), []);
  const [batchAdoptOpen, setBatchAdoptOpen] = useState(false);
  const [enrolOpen, setEnrolOpen] = useState(false);
  const settingsOpen = settingsSection !== null;
  // The reading library exists in every mode but the HTTP project service's.
  const readingOn = mode !== 'http' && commandAvailable('reading_list');
  const reading = useReadingModel(readingOn);

  useEffect(() => {
    analytics(mode === 'desktop').pageView(`/${view}`);
    if (view === 'reading') emitAppEvent(READING_RELOAD);
    if (view === 'capture') void controller.refreshCaptures();
  }, [view]);

  useEffect(() => {
    let cancelled = false;
    void (async () => {
      const config = await loadSyncConfig(browserStorage(), secretStore());
      if (cancelled || !config || backendMode() !== 'desktop' || !commandAvailable('reading_sync_watch_start')) return;
      try {
        await desktopInvoke('reading_sync_watch_start', { base: config.base, token: config.token });
      } catch {
        // the sync panel shows its own state
      }
    })();
    void controller.start();
    const stopEvents = listenAppEvents(activeBridge());
    return () => {
      cancelled = true;
      stopEvents();
      controller.stop();
    };
  }, [controller]);

  const openSettings = useCallback((section: SettingsSection) => {
    setSettingsSection((current) => {
      if (current === null) analytics(backendMode() === 'desktop').track('settings_open');
      return section;
    });
  }, []);
  const editTabs = useCallback(() => openSettings('tabs'), [openSettings]);
  const openProvider = useCallback(() => {
    setSettingsSection(null);
    setProviderOpen(true);
  }, []);
  const secrets = useMemo(() => secretStore(), [mode]);
  const chooseView = (next: NavViewId | 'capture') => {
    setView(next);
    setSettingsSection(null);
  };

  const readOnly = isReadOnlyService() || state.sourceBusy;
  // The views see only the sources this device enrolled.
  const { state: enrollment, shown: snapshot } = useEnrollment(browserStorage(), state.snapshot);
  const enrolled = enrollment.enrolled;
  const selectedPath = state.snapshot?.selected_source ?? null;
  const leaving = useRef<string | null>(null);
  useEffect(() => {
    // A selection or a source for new tasks outside the enrolled ones is given up (once per path).
    if (enrolled === null) return;
    if (selectedPath === null || enrolled.has(selectedPath)) leaving.current = null;
    else if (leaving.current !== selectedPath) {
      leaving.current = selectedPath;
      void controller.selectSource(null);
    }
    if (state.newTaskSource !== null && !enrolled.has(state.newTaskSource)) controller.setNewTaskSource(null);
  }, [controller, enrolled, selectedPath, state.newTaskSource]);
  const flows = useCompletionFlows(
    {
      controller,
      confirmCompletion: () => settingsStore().read().confirmCompletion,
      readOnly: () => isReadOnlyService() || controller.getState().sourceBusy,
      track: (event) => analytics(backendMode() === 'desktop').track(event),
    },
    snapshot,
    state.sourceBusy,
  );
  const completed = state.snapshot ? state.snapshot.tasks.filter((t) => t.completed).length : 0;
  const [aiFeed, aiController] = useAiFeed(controller.applySnapshot, snapshot?.project_path ?? null);
  const showAgentHint = completed >= 3 && !agentHintDismissed;
  const snapshotCounts = useMemo(() => ({ goal: goalCount(snapshot), quadrant: quadrantCount(snapshot) }), [snapshot]);
  const counts: Partial<Record<NavViewId, number>> = {
    reading: modelCounts.reading,
    goal: snapshotCounts.goal,
    quadrant: snapshotCounts.quadrant,
    ai: modelCounts.ai,
  };
  const route: Route = routeContent({ view, mode, articleOpen: false, snapshot, phase: state.phase });

  const onProject = () => {
    if (mode === 'desktop') void controller.chooseProject();
    else setProjectDialogOpen(true);
  };

  // Loose parsing on puts the path last in the list and, once read again, shows that source.
  const setLoose = (path: string, on: boolean) => {
    const rest = controller.getState().looseSources.filter((p) => p !== path);
    void (async () => {
      await controller.setLooseSources(on ? [...rest, path] : rest);
      if (on) await controller.selectSource(path);
    })();
  };

  const content = (() => {
    switch (route.kind) {
      case 'reading-http-note':
        return <Note text="HTTP 项目服务不开放个人阅读库，请使用桌面版。" action="随记分拣 " onAction={() => chooseView('capture')} />;
      case 'capture-http-note':
        return (
          <Note
            text="HTTP 项目服务不开放个人随记，请使用桌面版。不会显示或写入模拟随记。"
            action="返回收件箱 "
            onAction={() => chooseView('reading')}
          />
        );
      case 'capture-sorting':
        return (
          <CaptureSortingView
            snapshot={snapshot}
            captures={state.captures}
            loading={state.capturesLoading}
            partialTriages={state.partialTriages}
            busyKeys={state.busyKeys}
            sortingAvailable={route.sortingAvailable}
            readOnly={readOnly}
            onBack={() => chooseView('reading')}
            appendCapture={controller.appendCapture}
            deleteCapture={controller.deleteCapture}
            triageCapture={controller.triageCapture}
          />
        );
      case 'review-needs-source':
        return <Note text="扫描、历史与对齐提示词依赖单个来源。请先在「任务来源」选择已管理文件。" />;
      case 'start':
        return (
          <StartScreen
            phase={route.phase}
            onChoose={onProject}
            onCreate={() => void controller.createProject()}
            onReload={() => void controller.refreshSnapshot()}
          />
        );
      case 'ai':
        return (
          <AiView
            feed={aiFeed}
            controller={aiController}
            target={conversionTarget(snapshot, state.newTaskSource)}
            projectPath={snapshot?.project_path ?? null}
            readOnly={readOnly}
            canOpen={commandAvailable('open_external')}
          />
        );
      case 'contract':
        return <ContractView check={backend.contractCheck} hasCompleted={completed > 0} storage={browserStorage()} />;
      case 'review':
        return <ReviewView api={backend} snapshot={snapshot} readOnly={readOnly} onSnapshot={controller.applySnapshot} />;
      case 'unmanaged-source': {
        const source = snapshot?.sources?.find((s) => s.path === snapshot.selected_source);
        return snapshot && source ? (
          <SourcePreview
            source={source}
            projectPath={snapshot.project_path}
            parentLabel={route.parentLabel}
            readOnly={isReadOnlyService()}
            previewAdopt={backend.previewAdopt}
            adoptSource={controller.adoptSource}
            onSetLoose={readOnly ? undefined : setLoose}
            onBack={() => void controller.selectSource(null)}
          />
        ) : (
          <ViewPlaceholder view={view} />
        );
      }
      case 'quadrant':
        return snapshot ? (
          <QuadrantView
            snapshot={snapshot}
            busyKeys={state.busyKeys}
            readOnly={readOnly}
            onSetCompleted={flows.onSetCompleted}
            onSetPartial={controller.setPartial}
            onSetFailed={controller.setFailed}
            onSetBody={readOnly ? undefined : controller.setBody}
            onMove={flows.onMove}
            onSetGroupPriority={(id, priority) => controller.setPriority(id, priority, 'subtree')}
            openExternal={commandAvailable('open_external') ? (url) => backend.openExternal(url) : null}
          />
        ) : null;
      case 'inbox':
      case 'reader':
        return readingOn ? (
          <ReadingView
            model={reading}
            onSortCaptures={() => chooseView('capture')}
            sync={<ReadingSyncControl model={reading} />}
            openExternal={commandAvailable('open_external') ? (url) => backend.openExternal(url) : null}
          />
        ) : (
          <ViewPlaceholder view={view} />
        );
      case 'overview':
        return <OverviewView api={overviewApi()} />;
      case 'workspaces':
        return (
          <WorkspacesView
            api={workspaceApi()}
            openRoot={snapshot?.project_path ?? null}
            onOpen={(projectId) => void controller.openRegisteredProject(projectId).then((opened) => opened && chooseView('goal'))}
          />
        );
      case 'board':
        return snapshot ? (
          <BoardView
            snapshot={snapshot}
            busyKeys={state.busyKeys}
            readOnly={readOnly}
            density={settings.density}
            onSetCompleted={flows.onSetCompleted}
            onSetPartial={controller.setPartial}
            onSetFailed={controller.setFailed}
            onSetBody={readOnly ? undefined : controller.setBody}
            onMove={flows.onMove}
            onSetPriority={flows.onSetPriority}
            onSetLoose={readOnly ? undefined : setLoose}
            onOpenScan={() => chooseView('review')}
            onConfigureColumns={(task, restore, start) => setColumnSetup(columnSetupRequest(snapshot, task, restore, start))}
            openExternal={commandAvailable('open_external') ? (url) => backend.openExternal(url) : null}
          />
        ) : null;
      default:
        return <ViewPlaceholder view={view} />;
    }
  })();

  const workspaceClass = ['workspace', readOnly ? 'is-read-only' : '', showAgentHint ? 'has-agent-hint' : ''].filter(Boolean).join(' ');
  const multiSource = Array.isArray(snapshot?.sources);

  return (
    <div className="app-shell" data-density={settings.density}>
      <Sidebar
        view={view}
        counts={counts}
        status={state.status}
        readOnly={readOnly}
        onProject={onProject}
        onView={chooseView}
        onSettings={() => openSettings('general')}
      />
      <main className={workspaceClass} data-route={route.kind}>
        <CommandBar
          snapshot={snapshot}
          projectBusy={state.busyKeys.has('project')}
          adding={state.busyKeys.has('task:new')}
          readOnly={readOnly}
          readOnlyService={isReadOnlyService()}
          newTaskSource={state.newTaskSource}
          onChooseProject={onProject}
          onRefresh={() => void controller.refreshSnapshot()}
          onOpenProviderSettings={openProvider}
          onAddTask={controller.addTask}
          onNewTaskSource={(path) => {
            controller.setNewTaskSource(path);
            const selected = controller.getState().snapshot?.selected_source ?? null;
            if (path !== null && selected !== null && selected !== path) void controller.selectSource(path);
          }}
        />
        {showAgentHint && (
          <aside className="agent-hint">
            <strong>让 agent 自动读到这份清单？</strong>
            <span>安装会话钩子后，agent 每次开始工作都会先读任务清单，不必手工粘贴。命令会检测本机已有的 claude / codex 等配置，并在修改前备份。</span>
            <code>vorn hooks install</code>
            <button
              type="button"
              className="button button--small"
              onClick={() => {
                dismiss(browserStorage(), AGENT_HINT_KEY);
                setAgentHintDismissed(true);
              }}
            >
              知道了
            </button>
          </aside>
        )}
        {readOnly && (
          <aside className="read-only-notice" role="status">
            <span className="read-only-notice__mark">RO</span>
            <strong>只读模式</strong>
            <span>此设备仅可查看；新增、完成、拖拽、导入与恢复均已停用。</span>
          </aside>
        )}
        {state.banner && (
          <StatusBanner banner={state.banner} onRetry={() => void controller.refreshSnapshot()} onClose={controller.clearBanner} />
        )}
        <div
          key={`${snapshot?.project_path ?? ''}\u0000${snapshot?.selected_source ?? ''}`}
          className={`workspace__content${multiSource ? ' has-sources' : ''}`}
        >
          {snapshot?.sources && ['board', 'quadrant', 'unmanaged-source', 'review', 'review-needs-source'].includes(route.kind) ? (
            <SourceStrip
              snapshot={{ ...snapshot, sources: snapshot.sources }}
              discovered={state.snapshot?.sources?.length ?? 0}
              pendingCount={enrollment.pending.length}
              busy={state.sourceBusy || state.busyKeys.has('project')}
              readOnly={readOnly}
              onSelect={(path) => void controller.selectSource(path)}
              onBatchAdopt={() => setBatchAdoptOpen(true)}
              onEnrol={() => setEnrolOpen(true)}
            />
          ) : null}
          {content}
        </div>
      </main>
      {batchAdoptOpen && snapshot?.sources ? (
        <BatchAdoptDialog
          sources={snapshot.sources.filter((s) => s.status === 'unmanaged')}
          readOnly={readOnly}
          isLoose={(path) => state.looseSources.includes(path)}
          previewAdopt={backend.previewAdopt}
          adoptSources={controller.adoptSources}
          onClose={() => setBatchAdoptOpen(false)}
        />
      ) : null}
      {(enrolOpen || enrollment.decisionNeeded) && state.snapshot?.sources ? (
        <EnrollmentDialog
          key={state.snapshot.project_path}
          projectPath={state.snapshot.project_path}
          sources={state.snapshot.sources}
          ticked={initiallyTicked(state.snapshot.sources, enrollment)}
          pending={enrollment.pending}
          first={enrollment.decisionNeeded}
          onConfirm={(paths) => {
            const all = state.snapshot?.sources?.map((s) => s.path) ?? [];
            if (state.snapshot) enrollmentStore.confirm(browserStorage(), state.snapshot.project_path, paths, all);
            setEnrolOpen(false);
          }}
          onCancel={() => {
            if (enrollment.decisionNeeded && state.snapshot?.sources) {
              enrollmentStore.cancelFirst(browserStorage(), state.snapshot.project_path, state.snapshot.sources.map((s) => s.path));
            }
            setEnrolOpen(false);
          }}
        />
      ) : null}
      <TabBar
        order={settings.mobileTabBar.order}
        tabStyle={settings.mobileTabStyle}
        view={view}
        settingsOpen={settingsOpen}
        counts={counts}
        onView={chooseView}
        onToggleSettings={() => (settingsOpen ? setSettingsSection(null) : openSettings('general'))}
        onEditTabs={editTabs}
      />
      {settingsOpen && (
        <SettingsPanel
          section={settingsSection}
          view={view}
          storage={browserStorage()}
          secrets={secrets}
          onView={chooseView}
          onOpenWizard={() => {
            setSettingsSection(null);
            setWizardOpen(true);
          }}
          onOpenProvider={openProvider}
          onClose={() => setSettingsSection(null)}
        />
      )}
      {providerOpen && <ProviderDialog storage={browserStorage()} secrets={secrets} onClose={() => setProviderOpen(false)} />}
      {wizardOpen && (
        <OnboardingWizard
          projectPath={state.status.projectPath}
          onChooseProject={onProject}
          onOpenScan={() => {
            setWizardOpen(false);
            chooseView('review');
          }}
          onClose={() => setWizardOpen(false)}
        />
      )}
      <CompletionDialogs flows={flows} snapshot={snapshot} busyKeys={state.busyKeys} />
      <ColumnSetupHost
        request={columnSetup}
        snapshot={snapshot}
        sourceBusy={state.sourceBusy}
        serviceReadOnly={isReadOnlyService()}
        api={backend}
        applyColumns={controller.applyColumns}
        onClose={closeColumnSetup}
      />
      {projectDialogOpen && (
        <ProjectDialog service={mode === 'http'} project={serviceProject()} onClose={() => setProjectDialogOpen(false)} />
      )}
    </div>
  );
}
