// The provider comparison of the Audio analysis settings: the WAV tracks and
// the benchmark list (re-read every 750 ms while the panel lives), the chosen
// providers, queueing a benchmark (released after 30 s even when the Core has
// not answered) and exporting one; and the table cells of a benchmark. Page
// thread only; `dispose` stops the refresh.
import type { VerbResult } from '../core/renderer-prefs';
import { detectedValue, jobStatus, type ProcessorJob } from '../library/detail.svelte';
import type { LibraryTrack } from '../player/player.svelte';
import type { ProcessorSettingsView } from '../plugins/format';

export const QUEUE_TIMEOUT_MS = 30000;
export const REFRESH_MS = 750;
export const QUEUED_NOTICE = 'Benchmark queued. It uses the selected providers only and does not change defaults.';
export const TIMEOUT_TEXT = 'The comparison request did not finish. The controls are available again; Vorel will keep checking for any queued result.';
export const TOO_FEW = 'Choose at least two provider buttons below before starting the comparison.';
export const EXPORT_SAVED = 'Benchmark export saved.';

interface Alternative { bpm?: number; pitchClass?: string; mode?: string; confidence?: number | null }
export interface BenchmarkResult {
  pluginId: string;
  pluginVersion: string;
  capability: string;
  computeMs?: number;
  value: { bpm?: number; pitchClass?: string; mode?: string; confidence?: number | null; alternatives?: Alternative[] };
}
export interface Benchmark {
  id: string;
  trackId: string;
  sourceSha256?: string;
  providers: { id: string; name: string; version: string; legalStatus?: string }[];
  jobs: (ProcessorJob & { pluginId: string; pluginVersion: string })[];
  results: BenchmarkResult[];
}

export const confidenceCell = (c: number | null | undefined) =>
  c === null || c === undefined || !Number.isFinite(c) ? 'Not reported' : `${Math.round(c * 100)}%`;

export function alternativesText(capability: string, alternatives: Alternative[] | undefined): string {
  if (!alternatives?.length) return 'None reported';
  return alternatives
    .map((a) => capability === 'bpm-detect'
      ? `${(a.bpm ?? 0).toFixed(1)} BPM (${confidenceCell(a.confidence)})`
      : `${a.pitchClass ?? ''} ${a.mode ?? ''} (${confidenceCell(a.confidence)})`)
    .join(', ');
}

const mine = (p: { id: string; version: string }) => (x: { pluginId: string; pluginVersion: string }) =>
  x.pluginId === p.id && x.pluginVersion === p.version;

/** A BPM or key cell: the value with its confidence and the alternatives; none without a result. */
export function valueCell(b: Benchmark, p: { id: string; version: string }, capability: string): { text: string; sub: string } | null {
  const r = b.results.find((x) => mine(p)(x) && x.capability === capability);
  if (!r) return null;
  return { text: `${detectedValue(r)} (${confidenceCell(r.value?.confidence)})`, sub: `Alternatives: ${alternativesText(capability, r.value?.alternatives)}` };
}

export function elapsedCell(b: Benchmark, p: { id: string; version: string }): string {
  const times = b.results.filter(mine(p)).map((r) => r.computeMs).filter((n): n is number => typeof n === 'number' && Number.isFinite(n));
  return times.length ? `${Math.round(Math.max(...times))} ms` : '—';
}

export function statusCell(b: Benchmark, p: { id: string; version: string }): string {
  const jobs = b.jobs.filter(mine(p));
  const failed = jobs.find((j) => j.status === 'error');
  if (failed) return failed.error?.message || 'Analysis failed';
  const open = jobs.find((j) => j.status === 'running' || j.status === 'queued');
  return open ? jobStatus(open) : 'Complete';
}

type Call = (...args: unknown[]) => Promise<VerbResult<unknown>>;
export interface BenchmarkBridge {
  library: { list: Call };
  processors: { benchmarks: Call; benchmark: Call; exportBenchmark: Call };
}

async function call(f: () => Promise<VerbResult<unknown>>): Promise<VerbResult<unknown>> {
  try {
    return await f();
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
}

export const isWavTrack = (t: LibraryTrack) => String(t.format ?? '').toLowerCase() === 'wav';

export function createBenchmarkPanel(bridge: () => BenchmarkBridge, settings: () => ProcessorSettingsView) {
  let tracks = $state.raw<LibraryTrack[]>([]);
  let benchmarks = $state.raw<Benchmark[]>([]);
  let trackId = $state('');
  let providerIds = $state.raw<string[]>([]);
  let loading = $state(true);
  let queueing = $state(false);
  let error = $state<string | null>(null);
  let notice = $state<string | null>(null);
  let disposed = false;

  async function load() {
    const [t, b] = await Promise.all([call(() => bridge().library.list()), call(() => bridge().processors.benchmarks())]);
    if (disposed) return;
    if (t.ok) {
      tracks = Array.isArray(t.data) ? (t.data as LibraryTrack[]) : [];
      if (!trackId) trackId = tracks.find(isWavTrack)?.id ?? '';
    } else error = t.error;
    if (b.ok) benchmarks = Array.isArray(b.data) ? (b.data as Benchmark[]) : [];
    else error = b.error;
    loading = false;
  }

  async function refreshList() {
    const b = await call(() => bridge().processors.benchmarks());
    if (!disposed && b.ok && Array.isArray(b.data)) benchmarks = b.data as Benchmark[];
  }
  const timer = setInterval(() => void refreshList(), REFRESH_MS);

  const installedChosen = () => {
    const ids = new Set((settings().providers ?? []).map((p) => p.id));
    return providerIds.filter((id) => ids.has(id));
  };

  return {
    get tracks() { return tracks; },
    get wavTracks() { return tracks.filter(isWavTrack); },
    get benchmarks() { return benchmarks; },
    get trackId() { return trackId; },
    get providerIds() { return providerIds; },
    get loading() { return loading; },
    get queueing() { return queueing; },
    get error() { return error; },
    get notice() { return notice; },
    /** The chosen providers that are still installed. */
    get chosenCount() { return installedChosen().length; },
    load,
    selectTrack(id: string) { trackId = id; },
    toggle(id: string) {
      providerIds = providerIds.includes(id) ? providerIds.filter((x) => x !== id) : [...providerIds, id];
    },
    async queue() {
      error = null;
      notice = null;
      if (installedChosen().length < 2) {
        error = TOO_FEW;
        return;
      }
      queueing = true;
      const ids = [...providerIds];
      let timeout: ReturnType<typeof setTimeout> | null = null;
      const limit = new Promise<'timeout'>((resolve) => (timeout = setTimeout(() => resolve('timeout'), QUEUE_TIMEOUT_MS)));
      const answer = await Promise.race([call(() => bridge().processors.benchmark(trackId, ids)), limit]);
      if (timeout) clearTimeout(timeout);
      queueing = false;
      if (disposed) return;
      if (answer === 'timeout') {
        notice = TIMEOUT_TEXT;
      } else if (!answer.ok) {
        error = answer.error;
      } else {
        const b = answer.data as Benchmark;
        benchmarks = [b, ...benchmarks.filter((x) => x.id !== b.id)];
        notice = QUEUED_NOTICE;
      }
    },
    async exportBenchmark(id: string) {
      error = null;
      notice = null;
      const r = await call(() => bridge().processors.exportBenchmark(id));
      if (disposed) return;
      if (!r.ok) error = r.error;
      else if (r.data !== null && r.data !== undefined && r.data !== '' && r.data !== false) notice = EXPORT_SAVED;
    },
    dispose() {
      disposed = true;
      clearInterval(timer);
    },
  };
}
