// Boot: decide which window this page is, then render the capture sheet or
// choose the backend and render the main application.

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { backend, chooseBackend, currentWindowLabel } from './backend/index';
import { createDemoBackend } from './backend/demo';
import { createDesktopBackend } from './backend/desktop';
import { nativeBridge } from './bridge/native';
import { CaptureSheet, type CaptureSheetApi } from './capture/CaptureSheet';
import { App } from './frame/App';
import { createProjectController } from './frame/controller';
import { browserStorage } from './settings/storage';
import './look/tokens.css';
import './look/base.css';
import './frame/frame.css';

// The capture window saves straight through the shell's bridge (no backend
// is chosen there); outside the desktop into the demo reading library.
function captureSheetApi(): CaptureSheetApi {
  const bridge = nativeBridge();
  if (bridge) {
    const desktop = createDesktopBackend(bridge);
    return { append: (text) => desktop.captureAppend(text), hide: () => desktop.hideCurrentWindow(), desktop: true };
  }
  const demo = createDemoBackend({ search: window.location.search });
  return { append: (text) => demo.captureAppend(text), hide: async () => undefined, desktop: false };
}

async function boot() {
  const element = document.getElementById('root');
  if (!element) return;
  const root = createRoot(element);
  if (currentWindowLabel() === 'capture') {
    root.render(
      <StrictMode>
        <CaptureSheet api={captureSheetApi()} />
      </StrictMode>,
    );
    return;
  }
  await chooseBackend();
  const controller = createProjectController(backend, browserStorage());
  root.render(
    <StrictMode>
      <App controller={controller} />
    </StrictMode>,
  );
}

void boot();
