// Pure helpers of the Library view: search, sort, folder names, target and
// detected musical facts, and which blind comparison a track belongs to.
// No state; the page's locale decides case folding and name comparison.
import type { LibraryTrack } from '../player/player.svelte';

export const TRACK_SORT_LABELS = [
  ['newest', 'Newest first'], ['oldest', 'Oldest first'], ['name', 'Name A to Z'], ['bpm', 'Detected BPM, low to high'],
] as const;
export type TrackSortOrder = (typeof TRACK_SORT_LABELS)[number][0];

export const VIRTUAL_FOLDER_NAMES = ['all tracks', 'no folder'] as const;

/** A user folder that reads like the All tracks or No folder entry is marked as a user folder. */
export function folderDisplayName(name: string): string {
  const lower = name.toLocaleLowerCase();
  return (VIRTUAL_FOLDER_NAMES as readonly string[]).includes(lower) ? `${name} (user folder)` : name;
}

const num = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const text = (v: unknown): v is string => typeof v === 'string';
const detected = (t: LibraryTrack) => (t.detected && typeof t.detected === 'object' ? t.detected : {}) as Record<string, unknown>;

export function targetMusicalMetadata(t: LibraryTrack): { bpm: number | null; key: string | null } {
  const c = (t.config && typeof t.config === 'object' ? t.config : {}) as Record<string, unknown>;
  const bpm = num(c.bpm) && c.bpm > 0 ? c.bpm : null;
  const key = text(c.keyscale) && c.keyscale.trim() !== '' ? c.keyscale.trim() : null;
  return { bpm, key };
}

/** Detected tempo as "120 BPM" (whole after rounding to one decimal) or "120.5 BPM"; key as "A minor". */
export function detectedMusicalMetadata(t: LibraryTrack): { bpm: string | null; key: string | null } {
  const d = detected(t);
  let bpm: string | null = null;
  if (num(d.bpm)) {
    const tenth = Math.round(d.bpm * 10) / 10;
    bpm = Number.isInteger(tenth) ? `${Math.round(d.bpm)} BPM` : `${tenth.toFixed(1)} BPM`;
  }
  const key = text(d.keyPitchClass) && d.keyPitchClass !== '' && text(d.keyMode) && d.keyMode !== ''
    ? `${d.keyPitchClass} ${d.keyMode}` : null;
  return { bpm, key };
}

export function detectedBadges(t: LibraryTrack): { text: string; title: string }[] {
  const m = detectedMusicalMetadata(t);
  const out: { text: string; title: string }[] = [];
  if (m.bpm) out.push({ text: m.bpm, title: 'Detected tempo (default BPM provider)' });
  if (m.key) out.push({ text: m.key, title: 'Detected key (default key provider)' });
  return out;
}

/** Name, prompt, tags, "<rounded bpm> bpm" and "<pitch class> <mode>" searched, lower-cased. */
export function matchesTrackQuery(t: LibraryTrack, query: string): boolean {
  const q = query.trim().toLocaleLowerCase();
  if (!q) return true;
  const d = detected(t);
  const fields: unknown[] = [t.name, t.prompt, ...(Array.isArray(t.tags) ? t.tags : [])];
  if (num(d.bpm)) fields.push(`${Math.round(d.bpm)} bpm`);
  if (text(d.keyPitchClass) && text(d.keyMode)) fields.push(`${d.keyPitchClass} ${d.keyMode}`);
  return fields.some((f) => text(f) && f.toLocaleLowerCase().includes(q));
}

const created = (t: LibraryTrack) => (num(t.createdAt) ? t.createdAt : 0);

/** A sorted copy; ties keep the store's order (the sort is stable). */
export function sortTracks(list: readonly LibraryTrack[], order: TrackSortOrder, collator = new Intl.Collator(undefined, { sensitivity: 'base' })): LibraryTrack[] {
  const out = [...list];
  switch (order) {
    case 'newest': return out.sort((a, b) => created(b) - created(a));
    case 'oldest': return out.sort((a, b) => created(a) - created(b));
    case 'name': return out.sort((a, b) => collator.compare(String(a.name ?? ''), String(b.name ?? '')));
    case 'bpm': {
      const withBpm = out.filter((t) => num(detected(t).bpm));
      const without = out.filter((t) => !num(detected(t).bpm));
      return [...withBpm.sort((a, b) => (detected(a).bpm as number) - (detected(b).bpm as number)), ...without];
    }
  }
}

/** Every key of either config has the strictly equal value in the other; absent counts as empty. */
export function sameConfig(left: unknown, right: unknown): boolean {
  const l = (left && typeof left === 'object' ? left : {}) as Record<string, unknown>;
  const r = (right && typeof right === 'object' ? right : {}) as Record<string, unknown>;
  for (const k of new Set([...Object.keys(l), ...Object.keys(r)])) if (l[k] !== r[k]) return false;
  return true;
}

export interface ComparisonEntry {
  status?: string;
  jobId?: string;
  startedAt?: number;
  job?: { result?: { trackId?: string } | null } | null;
  request?: { prompt?: string; preset?: string; seed?: number; durationSec?: number | null; lyrics?: string; config?: unknown };
  comparison?: { blindLabel: string; revealed: boolean } | null;
}

export function requestMatches(t: LibraryTrack, e: ComparisonEntry): boolean {
  const r = e.request ?? {};
  return t.prompt === r.prompt && t.preset === r.preset && t.seed === r.seed
    && t.requestedDurationSec === r.durationSec
    && (t.lyrics ?? '') === (r.lyrics ?? '')
    && sameConfig(t.config, r.config);
}

/** The blind comparison a track belongs to, from its job or, before the result is reported, a matching running take. */
export function comparisonForTrack(t: LibraryTrack, entries: readonly ComparisonEntry[]): { blindLabel: string; revealed: boolean } | null {
  const own = entries.find((e) => (t.generationJobId != null && e.jobId === t.generationJobId) || e.job?.result?.trackId === t.id);
  if (own?.comparison) return own.comparison;
  const running = entries.find((e) => e.status === 'running' && num(e.startedAt) && e.startedAt <= created(t)
    && e.comparison && !e.comparison.revealed && requestMatches(t, e));
  return running?.comparison ?? null;
}

/** 187.4 s shows as 3:07; no duration as "–:––". */
export function trackDuration(sec: unknown): string {
  if (!num(sec) || sec < 0) return '–:––';
  const s = Math.round(sec);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}
