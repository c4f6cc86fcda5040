// Loads the module of the views after Home (views/other-views.ts) once, on
// the first ask: after the first view is up, or when one of them is chosen
// first. A failed load is forgotten, so the next ask tries again.
// Runs on the page's one event loop; the loaded module lives as long as the page.
import type * as OtherViewsModule from './other-views';

export type OtherViews = typeof OtherViewsModule;

type Importer = () => Promise<OtherViews>;

/** One loader per importer; `load` answers the same promise until a load fails. */
export function createViewsLoader(importer: Importer): { load: () => Promise<OtherViews> } {
  let pending: Promise<OtherViews> | null = null;
  return {
    load() {
      pending ??= importer().catch((e: unknown) => {
        pending = null;
        throw e;
      });
      return pending;
    },
  };
}

/** The page's loader of the views after Home. */
export const otherViews = createViewsLoader(() => import('./other-views'));

// An idle page may wait this long at most before the views load anyway.
const IDLE_CAP_MS = 1000;

/** Runs `task` once the page is idle after its next frame (a plain task where idle callbacks are missing). */
export function afterFirstPaint(target: Window, task: () => void): void {
  target.requestAnimationFrame(() => {
    if (typeof target.requestIdleCallback === 'function') target.requestIdleCallback(() => task(), { timeout: IDLE_CAP_MS });
    else target.setTimeout(task, 0);
  });
}
