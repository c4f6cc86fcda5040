// The `nav` store: any component may ask for a view; App shows it and clears the request.
import { writable } from 'svelte/store';

export type ViewId = 'home' | 'generate' | 'library' | 'styles' | 'training' | 'plugins' | 'settings';

function createNav() {
  const { subscribe, set } = writable<ViewId | null>(null);
  return { subscribe, go: (view: ViewId) => set(view), clear: () => set(null) };
}
export const nav = createNav();

/** The views in rail order, with their rail labels and icons. */
export const VIEWS: readonly { id: ViewId; label: string; icon: string }[] = [
  { id: 'home', label: 'Home', icon: 'home' },
  { id: 'generate', label: 'Create', icon: 'waveform' },
  { id: 'library', label: 'Library', icon: 'music' },
  { id: 'styles', label: 'Styles', icon: 'grid' },
  { id: 'training', label: 'Training', icon: 'book' },
  { id: 'plugins', label: 'Plugins', icon: 'plugin' },
  { id: 'settings', label: 'Settings', icon: 'settings' },
];
