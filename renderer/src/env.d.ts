import type { Vorel } from './core/channels';
import type { ShellHost } from './core/renderer-prefs';

declare global {
  interface Window {
    vorel: Vorel;
    __VOREL_SHELL__?: ShellHost;
    __VOREL_CORE__?: { url?: unknown; token?: unknown; error?: unknown; media?: unknown };
  }
}
export {};
