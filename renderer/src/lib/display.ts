// Display preferences: how the player bar and the library rows look, one
// document under "vorel.display.v1" in the page's preference storage. Each
// owner writes only its half. Bad stored values read as defaults, field by field.
import { prefsStorage, type PrefsStorage } from '../core/renderer-prefs';

export const DISPLAY_KEY = 'vorel.display.v1';
export const WAVEFORM_MODES = ['peaks', 'mirrored', 'timeline'] as const;
export const VOLUME_STYLES = ['slider', 'vertical', 'knob'] as const;
export const PLAYBACK_RATES = [0.5, 0.75, 1, 1.25, 1.5, 2] as const;
export const TRACK_SORT_ORDERS = ['newest', 'oldest', 'name', 'bpm'] as const;

export interface PlayerDisplay {
  showTargetMetadata: boolean;
  showFormat: boolean;
  showWaveform: boolean;
  showPlaybackRate: boolean;
  showVolume: boolean;
  showQueueStatus: boolean;
  waveformMode: (typeof WAVEFORM_MODES)[number];
  volumeStyle: (typeof VOLUME_STYLES)[number];
  playbackRate: (typeof PLAYBACK_RATES)[number];
}
export interface LibraryDisplay {
  showTargetMetadata: boolean;
  showDetectedAnalysis: boolean;
  showPreset: boolean;
  showDate: boolean;
  showSeed: boolean;
  sortOrder: (typeof TRACK_SORT_ORDERS)[number];
}
export interface DisplayPreferences {
  version: 1;
  player: PlayerDisplay;
  library: LibraryDisplay;
}

export const DEFAULT_PLAYER_DISPLAY: Readonly<PlayerDisplay> = Object.freeze({
  showTargetMetadata: true, showFormat: true, showWaveform: true, showPlaybackRate: true, showVolume: true,
  showQueueStatus: true, waveformMode: 'peaks', volumeStyle: 'slider', playbackRate: 1,
});
export const DEFAULT_LIBRARY_DISPLAY: Readonly<LibraryDisplay> = Object.freeze({
  showTargetMetadata: true, showDetectedAnalysis: true, showPreset: true, showDate: true, showSeed: false,
  sortOrder: 'newest',
});

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const bool = (v: unknown, d: boolean) => (typeof v === 'boolean' ? v : d);
const oneOf = <T>(v: unknown, list: readonly T[], d: T): T => (list.includes(v as T) ? (v as T) : d);

export function sanitizePlayer(raw: unknown): PlayerDisplay {
  const r = obj(raw);
  const d = DEFAULT_PLAYER_DISPLAY;
  return {
    showTargetMetadata: bool(r.showTargetMetadata, d.showTargetMetadata),
    showFormat: bool(r.showFormat, d.showFormat),
    showWaveform: bool(r.showWaveform, d.showWaveform),
    showPlaybackRate: bool(r.showPlaybackRate, d.showPlaybackRate),
    showVolume: bool(r.showVolume, d.showVolume),
    showQueueStatus: bool(r.showQueueStatus, d.showQueueStatus),
    waveformMode: oneOf(r.waveformMode, WAVEFORM_MODES, d.waveformMode),
    volumeStyle: oneOf(r.volumeStyle, VOLUME_STYLES, d.volumeStyle),
    playbackRate: oneOf(r.playbackRate, PLAYBACK_RATES, d.playbackRate),
  };
}

export function sanitizeLibrary(raw: unknown): LibraryDisplay {
  const r = obj(raw);
  const d = DEFAULT_LIBRARY_DISPLAY;
  return {
    showTargetMetadata: bool(r.showTargetMetadata, d.showTargetMetadata),
    showDetectedAnalysis: bool(r.showDetectedAnalysis, d.showDetectedAnalysis),
    showPreset: bool(r.showPreset, d.showPreset),
    showDate: bool(r.showDate, d.showDate),
    showSeed: bool(r.showSeed, d.showSeed),
    sortOrder: oneOf(r.sortOrder, TRACK_SORT_ORDERS, d.sortOrder),
  };
}

type Store = Pick<PrefsStorage, 'getItem' | 'setItem'>;

export function readDisplayPreferences(storage: Store = prefsStorage()): DisplayPreferences {
  try {
    const text = storage.getItem(DISPLAY_KEY);
    const doc = text == null ? {} : obj(JSON.parse(text));
    return { version: 1, player: sanitizePlayer(doc.player), library: sanitizeLibrary(doc.library) };
  } catch {
    return { version: 1, player: { ...DEFAULT_PLAYER_DISPLAY }, library: { ...DEFAULT_LIBRARY_DISPLAY } };
  }
}

function write(doc: { player: unknown; library: unknown }, storage: Store) {
  try {
    const clean: DisplayPreferences = { version: 1, player: sanitizePlayer(doc.player), library: sanitizeLibrary(doc.library) };
    storage.setItem(DISPLAY_KEY, JSON.stringify(clean));
  } catch {
    // The page keeps the values in memory.
  }
}

export function writePlayerDisplayPreferences(player: Partial<PlayerDisplay>, storage: Store = prefsStorage()): void {
  write({ player, library: readDisplayPreferences(storage).library }, storage);
}

export function writeLibraryDisplayPreferences(library: Partial<LibraryDisplay>, storage: Store = prefsStorage()): void {
  write({ player: readDisplayPreferences(storage).player, library }, storage);
}
