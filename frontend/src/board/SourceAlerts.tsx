// The sources of the shown project that failed to read, each with its error,
// and the discovery warnings of the snapshot.

import type { Snapshot } from '../backend/types';
import { Icon } from '../look/icons';
import { SOURCE_ERROR_LABEL, SOURCE_ERROR_TEXT, WARNINGS_LABEL, failedSources } from '../project/source-health';

export function SourceAlerts({ snapshot }: { snapshot: Snapshot }) {
  const failed = failedSources(snapshot);
  const warnings = snapshot.warnings ?? [];
  if (failed.length === 0 && warnings.length === 0) return null;
  return (
    <section className="source-alerts" aria-label="来源状态">
      {failed.map((source) => (
        <div key={source.path} className="source-alerts__failed" role="alert">
          <Icon name="alert" />
          <div>
            <strong>
              {source.path} · {SOURCE_ERROR_LABEL}
            </strong>
            <p>{SOURCE_ERROR_TEXT}</p>
            {source.error ? <code className="source-alerts__error">{source.error}</code> : null}
          </div>
        </div>
      ))}
      {warnings.length > 0 && (
        <details className="source-alerts__hints">
          <summary>
            {WARNINGS_LABEL} {warnings.length}
          </summary>
          <ul id="source-discovery-hints">
            {warnings.map((text, i) => (
              <li key={i}>{text}</li>
            ))}
          </ul>
        </details>
      )}
    </section>
  );
}
