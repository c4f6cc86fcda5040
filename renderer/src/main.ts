// The main script: the user's skin before the first paint, the Core bridge,
// then the application.
import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import {
  allInstalledSkinsCss,
  applyOverrides,
  applySkin,
  injectInstalledSkinsCss,
  installedSkinIds,
  readCachedInstalledSkins,
  readSkin,
  syncInstalledSkins,
} from './lib/skins';

function applyStoredSkin(installed: string[]): void {
  const skin = readSkin(installed);
  applySkin(skin, installed);
  applyOverrides(skin);
}

async function start(): Promise<void> {
  const cached = readCachedInstalledSkins();
  injectInstalledSkinsCss(allInstalledSkinsCss(cached));
  applyStoredSkin(installedSkinIds(cached));

  const root = document.getElementById('app');
  if (!root) throw new Error('renderer root #app not found');

  const { bootCoreBridge } = await import('./core/boot');
  let changed: boolean;
  try {
    changed = await bootCoreBridge(window, root);
  } catch {
    // No Core: the root already says why, and nothing mounts.
    return;
  }
  if (changed) applyStoredSkin(installedSkinIds(readCachedInstalledSkins()));

  mount(App, { target: root });

  void syncInstalledSkins().then((list) => applyStoredSkin(installedSkinIds(list)));
}

void start();
