import { afterEach, describe, expect, it, vi } from 'vitest';
import { buildRows, catalogEntries, type CatalogEntry, type CatalogRow } from '../src/lib/catalog';
import {
  cardTransfer, cardView, installedList, isBusy, managerLine, outcomeBadge, providerActions, sizeText, visibleRows,
  type InstallProgress, type ProcessorSettingsView, type ProviderView, type QueueEntry,
} from '../src/plugins/format';
import { createProviderSelection, NOT_INSTALLED, type ProcessorsApi } from '../src/plugins/provider.svelte';
import {
  alternativesText, createBenchmarkPanel, elapsedCell, QUEUE_TIMEOUT_MS, QUEUED_NOTICE, REFRESH_MS, statusCell, TIMEOUT_TEXT,
  TOO_FEW, valueCell, type Benchmark, type BenchmarkBridge,
} from '../src/settings/benchmark.svelte';
import { selectedSeparatorId } from '../src/settings/stem-settings';

const MiB = 1024 * 1024;

describe('sizes and transfer lines', () => {
  it.each([
    [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [10 * 1024, '10 KB'], [12 * MiB, '12 MB'],
    [9.5 * MiB, '9.5 MB'], [3 * 1024 * MiB, '3.0 GB'], [2048 * 1024 * MiB, '2048 GB'],
  ])('sizeText(%s)', (n, want) => expect(sizeText(n)).toBe(want));

  const entry = (phase: string, position: number): QueueEntry => ({ id: 'p', version: '1.0.0', phase, position });
  const prog = (o: Partial<InstallProgress>): InstallProgress => ({
    id: 'p', assetIndex: 0, assetCount: 1, received: 0, overallReceived: 0, percent: 0, ...o,
  });
  it.each([
    ['queued, nothing ahead', entry('queued', 0), null, { kind: 'status', text: 'Queued for download' }, 'Queued'],
    ['queued, one ahead', entry('queued', 1), null, { kind: 'status', text: 'Queued for download · 1 ahead' }, 'Queued · 1 ahead'],
    ['queued, three ahead', entry('queued', 3), null, { kind: 'status', text: 'Queued for download · 3 ahead' }, 'Queued · 3 ahead'],
    ['running, no progress yet', entry('downloading', 0), null, { kind: 'status', text: 'Preparing download…' }, 'Preparing download'],
    ['one asset with a total', entry('downloading', 0), prog({ overallReceived: 1536, overallTotal: 12 * MiB, received: 1536, percent: 0.4 }),
      { kind: 'bar', percent: 0, caption: '0% · 1.5 KB / 12 MB' }, 'Downloading 0% · 1.5 KB / 12 MB'],
    ['first of two assets', entry('downloading', 0), prog({ assetCount: 2, overallReceived: 6 * MiB, overallTotal: 12 * MiB, percent: 50 }),
      { kind: 'bar', percent: 50, caption: '50% · 6.0 MB / 12 MB · 1/2' }, 'Downloading 50% · 6.0 MB / 12 MB'],
    ['second of two assets', entry('downloading', 0), prog({ assetIndex: 1, assetCount: 2, overallReceived: 11 * MiB, overallTotal: 12 * MiB, percent: 91.7 }),
      { kind: 'bar', percent: 92, caption: '92% · 11 MB / 12 MB · 2/2' }, 'Downloading 92% · 11 MB / 12 MB'],
    ['no total', entry('downloading', 0), prog({ received: 2048 }), { kind: 'bar', percent: null, caption: 'Downloading · 2.0 KB' }, 'Downloading'],
    ['progress without an entry', null, prog({ received: 100 }), { kind: 'bar', percent: null, caption: 'Downloading · 100 B' }, null],
    ['nothing', null, null, null, null],
  ])('%s', (_name, e, p, card, manager) => {
    expect(cardTransfer(e as QueueEntry | null, p as InstallProgress | null)).toEqual(card);
    if (e) expect(managerLine(e as QueueEntry, p as InstallProgress | null)).toBe(manager);
  });

  it.each([['completed', 'Completed', 'success'], ['cancelled', 'Cancelled', 'neutral'], ['network', 'Failed', 'danger']])(
    'outcome %s', (o, text, tone) => expect(outcomeBadge(o)).toEqual({ text, tone }));
});

describe('which rows and actions show', () => {
  const catalog: CatalogEntry[] = [
    { id: 'eng', name: 'Engine', kind: 'engine', version: '2.0.0' },
    { id: 'bpm', name: 'Tempo pack', kind: 'processor', version: '1.2.0', capabilities: ['bpm-detect'] },
    { id: 'prov', name: 'Provider', kind: 'processor', version: '3.0.0', capabilities: ['key-detect'] },
    { id: 'prov2', name: 'Provider two', kind: 'processor', version: '1.0.0', capabilities: ['bpm-detect'] },
  ];
  const installed = installedList([
    { id: 'eng', activeVersion: '1.0.0', versions: ['1.0.0', '2.0.0'] },
    { id: 'gone', activeVersion: '0.3.0', versions: ['0.3.0'] },
    { id: 'prov', activeVersion: '2.0.0', versions: ['2.0.0'] },
    { id: 'prov2', activeVersion: '1.0.0', versions: ['0.9.0', '1.0.0'] },
  ]);
  const rows = buildRows(catalog, installed);
  const providers: ProviderView[] = [
    { id: 'prov', name: 'Provider', version: '2.0.0', runtime: 'sidecar', capabilities: ['key-detect'] },
    { id: 'prov2', name: 'Provider two', version: '1.0.0', runtime: 'sidecar', capabilities: ['bpm-detect'] },
    { id: 'tq.vorel.builtin.dsp', name: 'Vorel DSP', version: '1.0.0', runtime: 'built-in', capabilities: ['bpm-detect', 'key-detect'] },
  ];

  it('reads the signed catalog document into entries', () => {
    const doc = { schemaVersion: 1, plugins: [
      { manifest: { id: 'a', name: 'A', version: '1.0.0', kind: 'skin', capabilities: ['bpm-detect'] }, channel: 'stable' },
      { manifest: { name: 'no id' } },
    ] };
    const got = catalogEntries(doc);
    expect(got.map((e) => [e.id, e.name, e.kind, e.version, e.capabilities])).toEqual([['a', 'A', 'skin', '1.0.0', ['bpm-detect']]]);
    expect(buildRows(got, [])[0].analysisCapabilities).toEqual(['bpm-detect']);
    expect(catalogEntries(null)).toEqual([]);
  });

  it('filters rows; installed providers become cards; a plugin absent from the catalog keeps a row', () => {
    expect(visibleRows(rows, providers, 'all').map((r) => r.id)).toEqual(['eng', 'gone', 'bpm']);
    expect(visibleRows(rows, providers, 'analysis').map((r) => r.id)).toEqual(['bpm']);
    const gone = rows.find((r) => r.id === 'gone')!;
    expect([gone.name, gone.kind, gone.latest]).toEqual(['gone', 'plugin', '0.3.0']);
  });

  it.each([
    ['installed latest not active: no update, roll back', 'prov2', { update: false, rollback: true, remove: true }],
    ['newer catalog version: update', 'prov', { update: true, rollback: false, remove: true }],
    ['no catalog row: nothing but cancel', 'tq.vorel.builtin.dsp', { update: false, rollback: false, remove: false }],
  ])('%s', (_n, id, want) => {
    const { update, rollback, remove } = providerActions(providers.find((p) => p.id === id)!, rows);
    expect({ update, rollback, remove }).toEqual(want);
  });

  it('the engine whose latest is installed but not active is not updatable; busy comes from the queue too', () => {
    const eng = visibleRows(rows, [], 'all').find((r) => r.id === 'eng')!;
    expect(eng.installedVersions).toEqual(['1.0.0', '2.0.0']);
    expect(providerActions({ ...providers[0], id: 'eng', version: '1.0.0' }, rows).update).toBe(false);
    expect(isBusy('eng', new Set(), { entries: [{ id: 'eng', version: '2', phase: 'queued', position: 1 }], history: [] })).toBe(true);
    expect(isBusy('eng', new Set(['eng']), { entries: [], history: [] })).toBe(true);
    expect(isBusy('eng', new Set(), { entries: [], history: [] })).toBe(false);
  });
});

describe('what a plugin card shows', () => {
  const row = (o: Partial<CatalogRow>): CatalogRow => ({
    id: 'p', name: 'P', kind: 'skin', latest: '2.0.0', activeVersion: null, installedVersions: [], analysisCapabilities: [], unavailable: null, ...o,
  });
  const queued: QueueEntry = { id: 'p', version: '2.0.0', phase: 'queued', position: 1 };
  it.each([
    ['available', row({}), null, null, 'Available 2.0.0', null, ['install'], null],
    ['not for this platform', row({ unavailable: 'Not available for Linux' }), null, null, 'Available 2.0.0', null, [], 'Not available for Linux'],
    ['installed, newer in the catalog, two versions', row({ activeVersion: '1.0.0', installedVersions: ['0.9.0', '1.0.0'] }), null, null,
      'Active 1.0.0', '2.0.0', ['update', 'rollback', 'remove'], null],
    ['installed latest not active: no update', row({ activeVersion: '1.0.0', installedVersions: ['1.0.0', '2.0.0'] }), null, null,
      'Active 1.0.0', null, ['rollback', 'remove'], null],
    ['queued: only cancel, even when unavailable', row({ unavailable: 'x' }), queued, null, 'Available 2.0.0', null, ['cancel'], null],
  ])('%s', (_n, r, queue, progress, state, update, actions, note) => {
    const v = cardView(r, null, progress, queue);
    expect([v.state, v.update, v.actions.map((a) => a.kind), v.note]).toEqual([state, update, actions, note]);
    expect(v.transfer).toEqual(cardTransfer(queue, progress));
  });
  it.each([
    [{ running: true, port: 4100 }, { cls: 'up', title: 'Running on port 4100' }],
    [{ running: false }, { cls: 'idle', title: 'Sidecar stopped' }],
    [{ running: true, breakerOpen: true }, { cls: 'down', title: 'Sidecar crashed — not restarting' }],
  ])('sidecar dot %o', (health, dot) => {
    expect(cardView(row({ activeVersion: '2.0.0', installedVersions: ['2.0.0'] }), health, null, null).dot).toEqual(dot);
    expect(cardView(row({}), health, null, null).dot).toBeNull();
  });
  it('names its analysis capabilities', () => {
    expect(cardView(row({ analysisCapabilities: ['bpm-detect', 'key-detect'] }), null, null, null).caps).toEqual(['BPM', 'Key']);
  });
});

describe('provider card selection', () => {
  const settings = (defaults: Record<string, string>): ProcessorSettingsView => ({ defaults, providers: [], acknowledgements: {} });
  function script(answers: Partial<Record<keyof ProcessorsApi, () => unknown>>) {
    const calls: string[] = [];
    const api: ProcessorsApi = {
      setDefault: async (...a) => (calls.push(`setDefault ${a.join(' ')}`), (answers.setDefault?.() ?? { ok: true, data: settings({ 'bpm-detect': 'ess' }) }) as never),
      detail: async () => (calls.push('detail'), (answers.detail?.() ?? { ok: true, data: { name: 'Essentia', evaluation: { acknowledgement: 'Eval only.' } } }) as never),
      acknowledge: async () => (calls.push('acknowledge'), (answers.acknowledge?.() ?? { ok: true, data: settings({}) }) as never),
    };
    return { api, calls };
  }
  const evalOnly: ProviderView = { id: 'ess', name: 'Essentia', version: '0.1', runtime: 'built-in', capabilities: ['bpm-detect'], requiresAcknowledgement: true, acknowledged: false };

  it('needs acknowledgement → detail → disclosure; closing selects nothing', async () => {
    const { api, calls } = script({});
    const got: ProcessorSettingsView[] = [];
    const s = createProviderSelection(() => evalOnly, () => api, (x) => got.push(x));
    await s.requestSelection('bpm-detect');
    expect(calls).toEqual(['detail']);
    expect(s.pending).toBe('bpm-detect');
    expect(s.detail?.name).toBe('Essentia');
    s.close();
    expect([s.detail, s.pending, got.length]).toEqual([null, null, 0]);
  });

  it('confirming acknowledges, then selects the remembered capability', async () => {
    const { api, calls } = script({});
    const got: ProcessorSettingsView[] = [];
    const s = createProviderSelection(() => evalOnly, () => api, (x) => got.push(x));
    await s.requestSelection('bpm-detect');
    await s.confirm();
    expect(calls).toEqual(['detail', 'acknowledge', 'setDefault bpm-detect ess']);
    expect(got.map((g) => g.defaults)).toEqual([{}, { 'bpm-detect': 'ess' }]);
    expect(s.detail).toBeNull();
  });

  it('a failed acknowledgement keeps the dialog open with its error', async () => {
    const { api, calls } = script({ acknowledge: () => ({ ok: false, error: 'acknowledgement not recorded' }) });
    const s = createProviderSelection(() => evalOnly, () => api, () => {});
    await s.requestSelection('bpm-detect');
    await s.confirm();
    expect(calls).toEqual(['detail', 'acknowledge']);
    expect(s.detail).not.toBeNull();
    expect(s.error).toBe('acknowledgement not recorded');
  });

  it('an empty detail reads "no longer installed"; an acknowledged provider is selected at once', async () => {
    const { api, calls } = script({ detail: () => ({ ok: true, data: null }) });
    const s = createProviderSelection(() => evalOnly, () => api, () => {});
    await s.showDetail();
    expect(s.error).toBe(NOT_INSTALLED);
    expect(s.detail).toBeNull();
    const t = createProviderSelection(() => ({ ...evalOnly, acknowledged: true }), () => api, () => {});
    await t.requestSelection('bpm-detect');
    expect(calls).toEqual(['detail', 'setDefault bpm-detect ess']);
  });
});

describe('benchmark panel', () => {
  afterEach(() => vi.useRealTimers());
  const bench = (over: Partial<Benchmark> = {}): Benchmark => ({
    id: 'b1', trackId: 't1', sourceSha256: 'ab', providers: [{ id: 'a', name: 'A', version: '1' }, { id: 'b', name: 'B', version: '2' }],
    jobs: [], results: [], ...over,
  });

  it('cells: confidence, alternatives, largest compute time and status rules', () => {
    const b = bench({
      results: [
        { pluginId: 'a', pluginVersion: '1', capability: 'bpm-detect', computeMs: 12.4, value: { bpm: 120, confidence: 0.873, alternatives: [{ bpm: 60, confidence: null }, { bpm: 240.04, confidence: 0.1 }] } },
        { pluginId: 'a', pluginVersion: '1', capability: 'key-detect', computeMs: 30.6, value: { pitchClass: 'A', mode: 'minor', confidence: null } },
        { pluginId: 'a', pluginVersion: '0', capability: 'bpm-detect', computeMs: 999, value: { bpm: 1 } },
      ],
      jobs: [
        { pluginId: 'b', pluginVersion: '2', status: 'running' },
        { pluginId: 'b', pluginVersion: '2', status: 'error', error: { message: 'decoder crashed' } },
      ],
    });
    const a = { id: 'a', version: '1' };
    expect(valueCell(b, a, 'bpm-detect')).toEqual({ text: '120.0 BPM (87%)', sub: 'Alternatives: 60.0 BPM (Not reported), 240.0 BPM (10%)' });
    expect(valueCell(b, a, 'key-detect')).toEqual({ text: 'A minor (Not reported)', sub: 'Alternatives: None reported' });
    expect(valueCell(b, { id: 'b', version: '2' }, 'bpm-detect')).toBeNull();
    expect(elapsedCell(b, a)).toBe('31 ms');
    expect(elapsedCell(b, { id: 'b', version: '2' })).toBe('—');
    expect(statusCell(b, { id: 'b', version: '2' })).toBe('decoder crashed');
    expect(statusCell(bench({ jobs: [{ pluginId: 'b', pluginVersion: '2', status: 'error' }] }), { id: 'b', version: '2' })).toBe('Analysis failed');
    expect(statusCell(bench({ jobs: [{ pluginId: 'a', pluginVersion: '1', status: 'done' }, { pluginId: 'a', pluginVersion: '1', status: 'queued' }] }), a)).toBe('Queued');
    expect(statusCell(b, a)).toBe('Complete');
    expect(alternativesText('key-detect', [{ pitchClass: 'C', mode: 'major', confidence: 0.5 }])).toBe('C major (50%)');
  });

  function panelRig(benchmark: () => Promise<unknown>) {
    let listCalls = 0;
    const calls: unknown[][] = [];
    const b: BenchmarkBridge = {
      library: { list: async () => ({ ok: true, data: [{ id: 'm', name: 'M', format: 'mp3' }, { id: 'w', name: 'W', format: 'WAV' }] }) },
      processors: {
        benchmarks: async () => (listCalls++, { ok: true, data: listCalls > 2 ? [bench({ id: 'late' })] : [] }),
        benchmark: async (...a) => (calls.push(a), (await benchmark()) as never),
        exportBenchmark: async () => ({ ok: true, data: null }),
      },
    };
    const providers = [{ id: 'a' }, { id: 'b' }, { id: 'c' }] as ProviderView[];
    const current = { providers, defaults: {}, acknowledgements: {} } as ProcessorSettingsView;
    return { b, calls, listCalls: () => listCalls, current };
  }

  it('chooses the first WAV, queues with the chosen ids, and a slow request is released after 30 s; the refresh picks it up', async () => {
    vi.useFakeTimers();
    const r = panelRig(() => new Promise(() => {}));
    const p = createBenchmarkPanel(() => r.b, () => r.current);
    await p.load();
    expect(p.trackId).toBe('w');
    p.toggle('a');
    await p.queue();
    expect(p.error).toBe(TOO_FEW);
    p.toggle('c');
    const q = p.queue();
    expect(p.queueing).toBe(true);
    expect(r.calls).toEqual([['w', ['a', 'c']]]);
    await vi.advanceTimersByTimeAsync(QUEUE_TIMEOUT_MS - 1);
    expect(p.queueing).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    await q;
    expect([p.queueing, p.notice, p.error]).toEqual([false, TIMEOUT_TEXT, null]);
    expect(p.benchmarks.map((x) => x.id)).toEqual(['late']);
    const seen = r.listCalls();
    p.dispose();
    await vi.advanceTimersByTimeAsync(REFRESH_MS * 5);
    expect(r.listCalls()).toBe(seen);
  });

  it('a queued benchmark goes first; an uninstalled choice leaves too few and reports "at least two"', async () => {
    vi.useFakeTimers();
    const r = panelRig(async () => ({ ok: true, data: bench({ id: 'new' }) }));
    const p = createBenchmarkPanel(() => r.b, () => r.current);
    await p.load();
    p.toggle('a');
    p.toggle('b');
    await p.queue();
    expect([p.notice, p.benchmarks[0].id]).toEqual([QUEUED_NOTICE, 'new']);
    r.current.providers = r.current.providers.filter((x) => x.id !== 'b');
    expect(p.chosenCount).toBe(1);
    await p.queue();
    expect(p.error).toBe(TOO_FEW);
    expect(r.calls.length).toBe(1);
    await p.exportBenchmark('new');
    expect([p.notice, p.error]).toEqual([null, null]);
    p.dispose();
  });
});

describe('stem settings', () => {
  it('without a stored default the htdemucs separator shows as selected', () => {
    const providers = [{ id: 'a', model: 'mdx' }, { id: 'b', model: 'htdemucs' }];
    expect(selectedSeparatorId({ providers, settings: {} })).toBe('b');
    expect(selectedSeparatorId({ providers, settings: { defaultProvider: 'a' } })).toBe('a');
    expect(selectedSeparatorId({ providers: [{ id: 'a', model: 'mdx' }], settings: {} })).toBeNull();
  });
});
