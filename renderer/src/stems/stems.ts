// Stem roles, job stages and the text helpers of the stems section, the set
// panel and the stem settings panel. Pure functions.
import { catalogEntries } from '../lib/catalog';
import { mediaUrl } from '../lib/media';

export type StemRole = 'stem.vocals' | 'stem.drums' | 'stem.bass' | 'stem.other' | 'stem.guitar' | 'stem.piano';

export const STEM_LABELS: Record<string, string> = {
  'stem.vocals': 'Vocals', 'stem.drums': 'Drums', 'stem.bass': 'Bass', 'stem.other': 'Other', 'stem.guitar': 'Guitar', 'stem.piano': 'Piano',
};
export const STEM_ICONS: Record<string, string> = {
  'stem.vocals': 'mic', 'stem.drums': 'drum', 'stem.bass': 'bass', 'stem.other': 'layers', 'stem.guitar': 'guitar', 'stem.piano': 'piano',
};
export const stemLabel = (role: string) => STEM_LABELS[role] ?? role;
export const stemIcon = (role: string) => STEM_ICONS[role] ?? 'layers';
/** The theme variable holding a role's lane colour ("stem.vocals" → `var(--stem-vocals)`). */
export const stemColorVar = (role: string) => `var(--${role.replace('.', '-')})`;

export const STEM_STAGE_LABELS: Record<string, string> = {
  queued: 'Waiting for the GPU to be free',
  decoding: 'Reading the track',
  loading: 'Loading the model',
  separating: 'Separating stems',
  writing: 'Writing stems',
  verifying: 'Checking stems and measuring BPM and key',
};
/** The five steps a running job walks through, in order. */
export const STEM_STEPS = ['decoding', 'loading', 'separating', 'writing', 'verifying'] as const;

export interface StemJob {
  id?: string;
  status: string;
  progress?: number;
  stage?: string;
  providerName?: string;
  runningOn?: string;
  createdAt?: number;
  notice?: string;
  error?: string;
}
export interface MeasuredBpm { value: number; confidence?: number | null }
export interface MeasuredKey { pitchClass: string; mode: string; confidence?: number | null }
export interface Stem {
  role: string;
  durationSec?: number;
  peaks?: { min: number[]; max: number[] };
  peakDb?: number;
  silent?: boolean;
  measured?: { bpm?: MeasuredBpm; key?: MeasuredKey };
}
export interface StemSet {
  id: string;
  createdAt?: number;
  model?: string;
  modelLabel?: string;
  providerName?: string;
  providerVersion?: string;
  backend?: string;
  computeMs?: number;
  residualDb?: number;
  notice?: string;
  stems: Stem[];
}
export interface StemsView { sets: StemSet[]; job?: StemJob | null }
export interface Separator {
  id: string;
  label?: string;
  name?: string;
  version?: string;
  model?: string;
  stems?: string[];
  description?: string;
  ready?: boolean;
}
export interface StemsSnapshot { providers: Separator[]; settings: { defaultProvider?: string | null; backend?: string } }

export function bpmText(value: number): string {
  const r = Math.round(value * 10) / 10;
  return `${Number.isInteger(r) ? String(r) : r.toFixed(1)} BPM`;
}

export function confidenceText(value: number | null | undefined): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return 'confidence not reported';
  return `${Math.round(value * 100)}% confidence`;
}

export interface StemBadge { kind: 'tempo' | 'key'; icon: string; text: string; title: string }

export function stemBadges(stem: Stem): StemBadge[] {
  const label = stemLabel(stem.role).toLowerCase();
  const out: StemBadge[] = [];
  const bpm = stem.measured?.bpm;
  if (bpm && Number.isFinite(bpm.value)) {
    out.push({ kind: 'tempo', icon: 'metronome', text: bpmText(bpm.value), title: `Tempo measured on the ${label} stem, ${confidenceText(bpm.confidence)}` });
  }
  const key = stem.measured?.key;
  if (key) out.push({ kind: 'key', icon: 'key', text: `${key.pitchClass} ${key.mode}`, title: `Key measured on the ${label} stem, ${confidenceText(key.confidence)}` });
  return out;
}

export interface SetSummary { tempo: { text: string; title: string } | null; key: { text: string; title: string } | null }

export function setSummary(set: StemSet | null | undefined): SetSummary {
  if (!set) return { tempo: null, key: null };
  const drums = set.stems.find((s) => s.role === 'stem.drums')?.measured?.bpm;
  const tempo = drums && Number.isFinite(drums.value) ? { text: bpmText(drums.value), title: 'Tempo measured on the drums stem' } : null;
  let best: { stem: Stem; key: MeasuredKey } | null = null;
  for (const stem of set.stems) {
    const key = stem.measured?.key;
    if (!key) continue;
    if (!best || (key.confidence ?? 0) > (best.key.confidence ?? 0)) best = { stem, key };
  }
  const key = best ? { text: `${best.key.pitchClass} ${best.key.mode}`, title: `Key measured on the ${stemLabel(best.stem.role).toLowerCase()} stem` } : null;
  return { tempo, key };
}

export function residualQuality(db: number): { text: string; tone: 'success' | 'warning' | 'danger' } {
  if (db <= -25) return { text: 'clean re-sum', tone: 'success' };
  if (db <= -15) return { text: 'some bleed', tone: 'warning' };
  return { text: 'heavy bleed', tone: 'danger' };
}

export function durationText(ms: number): string {
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s} s`;
  return `${Math.floor(s / 60)} min ${String(s % 60).padStart(2, '0')} s`;
}

export function clock(sec: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(sec) ? sec : 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export const backendText = (backend: string | undefined | null) => (backend === 'gpu' ? 'GPU' : backend === 'cpu' ? 'CPU' : 'Auto');

export function stageText(job: Pick<StemJob, 'stage' | 'status'>): string {
  return STEM_STAGE_LABELS[job.stage ?? job.status] ?? 'Working';
}

export interface Lane { muted: boolean; solo: boolean; gain: number }

/** Soloed lanes are the only audible ones; without a solo every lane that is not muted. */
export function laneAudible(lanes: Record<string, Lane>, role: string): boolean {
  const lane = lanes[role];
  if (!lane) return false;
  if (Object.values(lanes).some((l) => l.solo)) return lane.solo;
  return !lane.muted;
}

export const stemUrl = (trackId: string, setId: string, role: string, target: unknown = globalThis) =>
  mediaUrl('vorel-stem', `${trackId}/${setId}/${role}`, target);

export const jobActive = (job: StemJob | null | undefined) => !!job && (job.status === 'queued' || job.status === 'running');

/** Among the ready separators: the stored default, else the "htdemucs" model, else the first. */
export function chooseSeparator(snapshot: StemsSnapshot | null): Separator | null {
  const ready = (snapshot?.providers ?? []).filter((p) => p.ready);
  const def = snapshot?.settings?.defaultProvider;
  return ready.find((p) => p.id === def) ?? ready.find((p) => p.model === 'htdemucs') ?? ready[0] ?? null;
}

/** Whether the catalog offers a stem separator: a processor plugin declaring "stem-split". */
export function catalogOffersSeparator(data: unknown): boolean {
  return catalogEntries(data).some((e) => {
    const m = e.manifest;
    return m?.kind === 'processor' && Array.isArray(m.capabilities) && m.capabilities.includes('stem-split');
  });
}
