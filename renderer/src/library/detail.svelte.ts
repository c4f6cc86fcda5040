// Track details: the shape of a `library:detail` answer as the drawer reads
// it, the text helpers it shares with the processor panels, and the loader
// that fetches the details, re-reads them every second while a processor job
// is queued or running, and runs the analyze and retry actions. Page thread
// only; a loader lives as long as its drawer (`dispose` ends it).
import type { VerbResult } from '../core/renderer-prefs';
import type { LibraryTrack } from '../player/player.svelte';

export interface ProcessorJob {
  id?: string;
  capabilities?: string[];
  status?: string;
  progress?: number;
  pluginId?: string;
  pluginVersion?: string;
  error?: { message?: string } | null;
}
export interface ProcessorResult {
  capability?: string;
  value?: { bpm?: number; pitchClass?: string; mode?: string };
  pluginId?: string;
  pluginVersion?: string;
}
export interface TrackDetail {
  track: LibraryTrack & { audio?: { codec?: string; containerBytes?: number; sampleRateHz?: number; channels?: number; bitsPerSample?: number; durationSec?: number } };
  provenance?: string;
  generation?: {
    jobId?: string;
    engine?: { pluginId?: string; pluginVersion?: string };
    request?: { prompt?: string; lyrics?: string; preset?: string; seed?: number; config?: Record<string, unknown>; durationSec?: number };
    resolvedRecipes?: Record<string, unknown>[];
    phases?: { phase?: string; engineJobId?: string; durationMs?: number }[];
    trace?: { event?: string; phase?: string; engineJobId?: string }[];
  };
  analysis?: {
    peakAmplitude?: number; rmsAmplitude?: number; clippedSamples?: number;
    audible?: { audibleDurationSec?: number; leadingSilenceSec?: number; trailingSilenceSec?: number };
  };
  analysisError?: string;
  processorJobs?: ProcessorJob[];
  processorResults?: ProcessorResult[];
}

const num = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export const capabilityName = (capability: string) => (capability === 'bpm-detect' ? 'BPM' : 'Key');
export const needsAcknowledgement = (provider: { requiresAcknowledgement?: boolean }) => provider.requiresAcknowledgement === true;

export function legalStatus(status: unknown): string {
  switch (status) {
    case 'commercial-candidate': return 'Commercial candidate';
    case 'evaluation-only': return 'Evaluation only';
    case 'licence-required': return 'Terms required';
    case 'blocked': return 'Blocked';
    default: return 'Disclosure missing';
  }
}

export function detectedValue(r: ProcessorResult): string {
  const v = r.value ?? {};
  if (r.capability === 'bpm-detect') return `${num(v.bpm) ? v.bpm.toFixed(1) : '?'} BPM`;
  return `${v.pitchClass ?? ''} ${v.mode ?? ''}`;
}

export function jobStatus(job: ProcessorJob): string {
  switch (job.status) {
    case 'queued': return 'Queued';
    case 'running': return num(job.progress) && job.progress > 0 ? `Running (${Math.round(job.progress * 100)}%)` : 'Running';
    case 'done': return 'Completed';
    case 'cancelled': return 'Cancelled';
    default: return 'Failed';
  }
}

export interface ProcessorSettings { defaults?: Record<string, string | null | undefined>; providers?: { id: string; capabilities?: string[] }[] }

export function providerState(settings: ProcessorSettings, capability: string): string {
  const name = capabilityName(capability);
  const chosen = settings.defaults?.[capability] ?? null;
  const providers = settings.providers ?? [];
  if (!chosen && !providers.some((p) => p.capabilities?.includes(capability))) return `No approved ${name} detector is installed. Detection is off.`;
  if (chosen && !providers.some((p) => p.id === chosen)) return `The selected provider (${chosen}) is unavailable. Detection is off until it returns.`;
  if (!chosen) return `Detection is off. Select an installed ${name} provider to enable it.`;
  return `Using ${chosen}. Results stay labeled with its version.`;
}

export const seconds = (v: unknown) => (num(v) ? `${v.toFixed(3)} s` : 'Unavailable');
export const bytes = (v: unknown) => (num(v) ? `${(v / 1048576).toFixed(2)} MiB (${v.toLocaleString()} bytes)` : 'Unavailable');

/** A number or a text as text; anything else "Not recorded". */
export const recorded = (v: unknown) => (num(v) || typeof v === 'string' ? String(v) : 'Not recorded');

/** The rows of a recipe's `advanced` JSON text; nothing unless it is an object. */
export function advancedRows(textValue: unknown): [string, string][] {
  if (typeof textValue !== 'string') return [];
  try {
    const v = JSON.parse(textValue);
    if (!v || typeof v !== 'object' || Array.isArray(v)) return [];
    return Object.entries(v).map(([k, x]) => [k, typeof x === 'string' ? x : JSON.stringify(x)]);
  } catch {
    return [];
  }
}

/** The track's detected facts; a detail whose track carries none takes them from its processor results. */
export function detectedOf(d: TrackDetail): Record<string, unknown> {
  if (d.track.detected && typeof d.track.detected === 'object') return d.track.detected;
  const out: Record<string, unknown> = {};
  for (const r of d.processorResults ?? []) {
    if (r.capability === 'bpm-detect' && num(r.value?.bpm)) out.bpm = r.value.bpm;
    if (r.capability === 'key-detect' && r.value?.pitchClass && r.value?.mode) {
      out.keyPitchClass = r.value.pitchClass;
      out.keyMode = r.value.mode;
    }
  }
  return out;
}

export const REFRESH_MS = 1000;
const pending = (d: TrackDetail) => (d.processorJobs ?? []).some((j) => j.status === 'queued' || j.status === 'running');

type Call = (...args: unknown[]) => Promise<VerbResult<unknown>>;
export interface DetailBridge {
  library: { detail: Call };
  processors: { analyze: Call; retry: Call };
}

/** The details of one track: load, 1000 ms refresh while a job is pending, analyze and retry. */
export function createDetailLoader(id: string, bridge: () => DetailBridge) {
  let detail = $state.raw<TrackDetail | null>(null);
  let loading = $state(false);
  let error = $state<string | null>(null);
  let actionError = $state<string | null>(null);
  let retrying = $state<string | null>(null);
  let counter = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let disposed = false;

  const stopTimer = () => {
    if (timer) clearTimeout(timer);
    timer = null;
  };

  async function load(refresh = false): Promise<void> {
    if (disposed) return;
    const mine = ++counter;
    if (!refresh) {
      detail = null;
      loading = true;
    }
    error = null;
    let r: VerbResult<unknown>;
    try {
      r = await bridge().library.detail(id);
    } catch (e) {
      r = { ok: false, error: e instanceof Error ? e.message : String(e) };
    }
    if (mine !== counter || disposed) return;
    if (r.ok && r.data && typeof r.data === 'object') detail = r.data as TrackDetail;
    else if (!refresh || !detail) error = r.ok ? 'The Core answered no track detail.' : r.error;
    loading = false;
    if (r.ok && detail && pending(detail)) {
      stopTimer();
      timer = setTimeout(() => {
        timer = null;
        void load(true);
      }, REFRESH_MS);
    }
  }

  async function action(call: () => Promise<VerbResult<unknown>>) {
    actionError = null;
    try {
      const r = await call();
      if (!r.ok) actionError = r.error;
    } catch (e) {
      actionError = e instanceof Error ? e.message : String(e);
    }
    if (!disposed) await load(true);
  }

  return {
    get detail() { return detail; },
    get loading() { return loading; },
    get error() { return error; },
    /** The last failed analyze or retry; cleared by the next one. */
    get actionError() { return actionError; },
    get retrying() { return retrying; },
    load,
    analyze: () => action(() => bridge().processors.analyze(id)),
    async retry(capability: string) {
      if (retrying !== null) return;
      retrying = capability;
      try {
        await action(async () => {
          try {
            return await bridge().processors.retry(id, capability);
          } finally {
            retrying = null;
          }
        });
      } finally {
        retrying = null;
      }
    },
    dispose() {
      disposed = true;
      counter++;
      stopTimer();
    },
  };
}
