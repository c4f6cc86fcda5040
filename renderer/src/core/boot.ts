// The boot module, loaded by the main script before the application mounts:
// finds the Core, installs `window.vorel`, marks the window's drag regions and
// brings the mirrored preferences from the Core.
import { createHttpInvoke, createVorelBridge, nativeAdapter, type FetchLike } from './bridge';
import {
  PREFS_SYNC_TIMEOUT_MS,
  corePrefsBackend,
  findShellHost,
  setPrefsBackend,
  syncPrefsFromCore,
} from './renderer-prefs';

export const DRAG_REGION_ATTRIBUTE = 'data-vorel-drag-region';
const DRAG_SELECTOR = '.titlebar, .titlebar .brand, .titlebar .brand .name, .titlebar .drag';

interface CoreAddress {
  url: string;
  token: string;
}

/** The Core's address from the shell's page global, or the reason it is unusable. */
export function coreAddress(target: unknown): CoreAddress | { error: string } {
  const raw = (target as { __VOREL_CORE__?: unknown }).__VOREL_CORE__;
  const fallback = 'the shell gave no Core address';
  if (!raw || typeof raw !== 'object') return { error: fallback };
  const c = raw as Record<string, unknown>;
  if (typeof c.url !== 'string' || c.url === '' || typeof c.token !== 'string' || c.token === '') {
    return { error: typeof c.error === 'string' && c.error !== '' ? c.error : fallback };
  }
  return { url: c.url, token: c.token };
}

function markDragRegions(root: Element): void {
  const mark = () => {
    const found = root.ownerDocument.querySelectorAll(DRAG_SELECTOR);
    found.forEach((el) => el.setAttribute(DRAG_REGION_ATTRIBUTE, ''));
    return found.length > 0;
  };
  if (mark()) return;
  const observer = new MutationObserver(() => {
    if (mark()) observer.disconnect();
  });
  observer.observe(root, { childList: true, subtree: true });
}

/** Installs the bridge; resolves true when the preferences sync changed a local value. */
export async function bootCoreBridge(target: Window, root: Element): Promise<boolean> {
  if (target.vorel) return false;
  const address = coreAddress(target);
  if ('error' in address) {
    const text = `Vorel Core is not available: ${address.error}`;
    root.textContent = text;
    throw new Error(text);
  }
  const baseUrl = address.url.replace(/\/+$/, '');
  const shell = findShellHost(target);
  target.vorel = createVorelBridge({
    baseUrl,
    token: address.token,
    native: shell ? nativeAdapter(shell) : null,
  });
  markDragRegions(root);
  return bootRendererPrefs(baseUrl, address.token);
}

/** The start-up preferences sync, capped so a slow Core cannot hold the page back. */
export async function bootRendererPrefs(baseUrl: string, token: string, fetchFn?: FetchLike): Promise<boolean> {
  const backend = corePrefsBackend(createHttpInvoke(baseUrl, token, fetchFn));
  setPrefsBackend(backend);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const cap = new Promise<boolean>((resolve) => {
    timer = setTimeout(() => resolve(false), PREFS_SYNC_TIMEOUT_MS);
  });
  try {
    return await Promise.race([syncPrefsFromCore(backend), cap]);
  } finally {
    clearTimeout(timer);
  }
}
