// The views after Home, in one module of their own: the application loads it
// once the first view is up (see views/lazy.ts), so a cold start parses and
// runs only what Home needs.
import type { ViewId } from '../lib/nav';
import { prefetch as prefetchPlugins } from '../plugins/Plugins.svelte';

export { default as Settings } from '../settings/Settings.svelte';
export { default as Generate } from '../create/Generate.svelte';
export { default as Library } from '../library/Library.svelte';
export { default as Plugins } from '../plugins/Plugins.svelte';
export { default as StylesView } from '../styles/StylesView.svelte';
export { default as Training } from '../training/Training.svelte';

/** Views whose first answers are asked for as they are chosen, before they are made. */
export const PREFETCH: Partial<Record<ViewId, () => void>> = { plugins: prefetchPlugins };
