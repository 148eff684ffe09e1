// The reading sync control of the inbox header: a status button with a dot,
// and the panel it opens (server, token, "立即对账", "取消", "断开自动同步",
// the link state, the progress of a run and its result). Only inside the
// desktop shell; elsewhere nothing is rendered.

import { useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { backendMode, desktopInvoke } from '../../backend/index';
import { onAppEvent } from '../../frame/app-events';
import { commandSecretStore } from '../../settings/secrets';
import { browserStorage } from '../../settings/storage';
import { clearSyncConfig, loadSyncConfig, saveSyncConfig } from '../../settings/sync-config';
import type { ReadingModel } from '../model';
import { useReadingState } from '../use-reading';
import { desktopSyncApi, type SyncApi } from './api';
import {
  buttonFace,
  buttonTooltip,
  DEFAULT_SYNC_SERVER,
  linkText,
  progressText,
  SyncPanelController,
  TOKEN_PLACEHOLDER,
  type EventSource,
  type SyncConfigStore,
} from './model';
import './sync.css';

function desktopConfigStore(): SyncConfigStore {
  const secrets = commandSecretStore((cmd, args) => desktopInvoke(cmd, args));
  return {
    load: () => loadSyncConfig(browserStorage(), secrets),
    save: (config) => saveSyncConfig(browserStorage(), secrets, config),
    clear: () => clearSyncConfig(browserStorage(), secrets),
  };
}

const appEvents: EventSource = (name, handler) => onAppEvent(name as Parameters<typeof onAppEvent>[0], handler);

export interface SyncPanelProps {
  /** Reloads the inbox list. */
  refresh(): void;
  /** True while the inbox adds a link or imports a batch. */
  disabled: boolean;
  api?: SyncApi;
  config?: SyncConfigStore;
  events?: EventSource;
}

export function SyncPanel({ refresh, disabled, api, config, events }: SyncPanelProps) {
  const controller = useMemo(
    () => new SyncPanelController(api ?? desktopSyncApi(), config ?? desktopConfigStore(), refresh, events ?? appEvents),
    // One controller for the life of the control.
    [],
  );
  const state = useSyncExternalStore(controller.subscribe, controller.getState, controller.getState);
  useEffect(() => {
    void controller.show();
    return () => controller.hide();
  }, [controller]);

  // Escape closes the open panel (unless something inside took the key) and
  // gives the focus back to the status button.
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!state.open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      event.preventDefault();
      controller.close();
      button.current?.focus();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [controller, state.open]);

  const face = buttonFace(state.running, state.link);
  return (
    <div className="inbox-sync-wrap">
      <button
        ref={button}
        type="button"
        className="inbox-sync"
        disabled={disabled || state.running}
        title={buttonTooltip(state.link)}
        aria-expanded={state.open}
        onClick={() => controller.toggle()}
      >
        <span className="inbox-sync__dot" data-state={face.dot} aria-hidden="true" />
        {face.text}
      </button>
      {state.open && (
        <div className="sync-panel" role="group" aria-label="阅读同步">
          <label className="sync-panel__field">
            <span>服务器</span>
            <input
              type="url"
              value={state.server}
              placeholder={DEFAULT_SYNC_SERVER}
              onChange={(e) => controller.setServer(e.currentTarget.value)}
            />
          </label>
          <label className="sync-panel__field">
            <span>Token</span>
            <input
              type="password"
              value={state.token}
              placeholder={TOKEN_PLACEHOLDER}
              autoComplete="off"
              onChange={(e) => controller.setToken(e.currentTarget.value)}
            />
          </label>
          <div className="sync-panel__actions">
            <button type="button" className="primary" disabled={!controller.canRun()} onClick={() => void controller.runNow()}>
              立即对账
            </button>
            {state.running && (
              <button type="button" onClick={() => void controller.cancel()}>
                取消
              </button>
            )}
            {state.link.state !== 'idle' && (
              <button type="button" onClick={() => void controller.disconnect()}>
                断开自动同步
              </button>
            )}
          </div>
          <p className="sync-panel__link" data-state={state.link.state}>
            {linkText(state.link)}
          </p>
          {state.running && state.progress && (
            <p className="sync-panel__progress" role="status">
              {progressText(state.progress)}
            </p>
          )}
          {state.result && (
            <p className="sync-panel__result" role="status">
              {state.result}
            </p>
          )}
          {state.error && (
            <p className="sync-panel__error" role="alert">
              {state.error}
            </p>
          )}
        </div>
      )}
    </div>
  );
}

/** The control as the inbox header holds it: nothing outside the desktop shell. */
export function ReadingSyncControl({ model }: { model: ReadingModel }) {
  const reading = useReadingState(model);
  if (backendMode() !== 'desktop') return null;
  return <SyncPanel refresh={() => void model.refresh()} disabled={reading.adding || reading.batch.running} />;
}
