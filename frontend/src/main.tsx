// Boot: decide which window this page is, then render the capture sheet or
// choose the backend and render the main application.

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { backend, chooseBackend, currentWindowLabel } from './backend/index';
import { CaptureSheet } from './capture/CaptureSheet';
import { App } from './frame/App';
import { createProjectController } from './frame/controller';
import { browserStorage } from './settings/storage';
import './look/tokens.css';
import './look/base.css';
import './frame/frame.css';

async function boot() {
  const element = document.getElementById('root');
  if (!element) return;
  const root = createRoot(element);
  if (currentWindowLabel() === 'capture') {
    root.render(
      <StrictMode>
        <CaptureSheet />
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
