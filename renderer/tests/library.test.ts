import { afterEach, describe, expect, it, vi } from 'vitest';
import { BEING_DELETED, createLibraryStore, createRefreshExecutor, createSerialExecutor, type LibraryBridge, type LibraryPlayer } from '../src/library/store.svelte';
import {
  comparisonForTrack, detectedMusicalMetadata, folderDisplayName, matchesTrackQuery, requestMatches, sameConfig,
  sortTracks, targetMusicalMetadata, trackDuration, type ComparisonEntry,
} from '../src/library/tracks';
import { bytes, createDetailLoader, detectedOf, detectedValue, jobStatus, legalStatus, providerState, seconds, advancedRows, type DetailBridge } from '../src/library/detail.svelte';
import type { LibraryTrack } from '../src/player/player.svelte';
// Imported with the file, not inside a test: the first import of a component
// compiles it and its imports, which on a loaded machine has outlasted a
// test's time limit; the file's own import has none.
import { fallbackRemix } from '../src/library/Library.svelte';

const tick = () => new Promise((r) => setTimeout(r, 0));
function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe('serial and refresh executors', () => {
  it('five reloads requested while one runs give exactly one more load', async () => {
    const serial = createSerialExecutor();
    const gates: ReturnType<typeof deferred<void>>[] = [];
    const load = vi.fn(() => {
      const g = deferred<void>();
      gates.push(g);
      return g.promise;
    });
    const refresh = createRefreshExecutor(load, serial);
    const first = refresh();
    await tick();
    expect(load).toHaveBeenCalledTimes(1);
    const more = [refresh(), refresh(), refresh(), refresh(), refresh()];
    gates[0].resolve();
    await tick();
    expect(load).toHaveBeenCalledTimes(2);
    gates[1].resolve();
    await Promise.all([first, ...more]);
    expect(load).toHaveBeenCalledTimes(2);
    const later = refresh();
    await tick();
    gates[2].resolve();
    await later;
    expect(load).toHaveBeenCalledTimes(3);
  });

  it('a reload waits behind a change submitted before it; a failure does not block the next', async () => {
    const serial = createSerialExecutor();
    const order: string[] = [];
    const rename = deferred<void>();
    const failing = serial(async () => { throw new Error('boom'); });
    const renamed = serial(async () => { await rename.promise; order.push('rename'); });
    const reload = createRefreshExecutor(async () => void order.push('load'), serial)();
    await expect(failing).rejects.toThrow('boom');
    await tick();
    expect(order).toEqual([]);
    rename.resolve();
    await Promise.all([renamed, reload]);
    expect(order).toEqual(['rename', 'load']);
  });
});

const track = (id: string, extra: Partial<LibraryTrack> = {}): LibraryTrack => ({ id, name: id.toUpperCase(), ...extra });
type Answer = { ok: true; data: unknown } | { ok: false; error: string };

/** A bridge whose verbs answer from a table of functions and record their calls. */
function scripted(answers: Partial<Record<keyof LibraryBridge['library'], (...a: unknown[]) => Answer | Promise<Answer>>>) {
  const calls: string[] = [];
  const library = new Proxy({}, {
    get: (_t, name: string) => async (...args: unknown[]) => {
      calls.push(`${name} ${JSON.stringify(args)}`);
      const f = answers[name as keyof LibraryBridge['library']];
      return f ? f(...args) : { ok: true, data: null };
    },
  }) as LibraryBridge['library'];
  return { bridge: { library }, calls };
}

function fakePlayer(active: string | null = null) {
  const log: string[] = [];
  const p: LibraryPlayer & { active: string | null; unloadGate: Promise<void> | null } = {
    active,
    unloadGate: null,
    get activeId() { return this.active; },
    updateTrack: (t) => log.push(`track ${t.id}`),
    updateTracks: (l) => log.push(`tracks ${l.map((t) => t.id).join(',')}`),
    async unloadIfActive(id) {
      if (p.active === id) {
        log.push(`unload ${id}`);
        p.active = null;
        if (p.unloadGate) await p.unloadGate;
      }
    },
    select: (t, autoplay) => {
      p.active = t.id;
      log.push(`select ${t.id} ${autoplay}`);
    },
  };
  return { p, log };
}

describe('library store', () => {
  it('loads both lists; a failed track half keeps the old tracks, shows its error and still counts as loaded', async () => {
    let fail = false;
    const s = scripted({
      list: () => (fail ? { ok: false, error: 'list broke' } : { ok: true, data: [track('a'), track('b')] }),
      folders: () => ({ ok: true, data: fail ? [{ id: 'f2', name: 'Two', sortOrder: 2 }] : [{ id: 'f1', name: 'One', sortOrder: 1 }] }),
    });
    const { p, log } = fakePlayer();
    const lib = createLibraryStore(() => s.bridge, p);
    expect(lib.loaded).toBe(false);
    await lib.refresh();
    expect(lib.tracks.map((t) => t.id)).toEqual(['a', 'b']);
    expect(log).toEqual(['tracks a,b']);
    lib.selectFolder({ kind: 'folder', id: 'f1' });
    fail = true;
    await lib.refresh();
    expect(lib.loaded).toBe(true);
    expect(lib.tracks.map((t) => t.id)).toEqual(['a', 'b']);
    expect(lib.folders.map((f) => f.id)).toEqual(['f2']);
    expect(lib.error).toBe('list broke');
    expect(lib.folderFilter).toEqual({ kind: 'all' });
  });

  it('rating toggles against the rating current when its turn comes', async () => {
    const ratings: Record<string, number> = { a: 1, b: 0 };
    const s = scripted({
      list: () => ({ ok: true, data: [track('a', { rating: ratings.a }), track('b')] }),
      folders: () => ({ ok: true, data: [] }),
      rate: (id, r) => {
        ratings[id as string] = r as number;
        return { ok: true, data: track(id as string, { rating: r as number }) };
      },
    });
    const lib = createLibraryStore(() => s.bridge, fakePlayer().p);
    await lib.refresh();
    const first = lib.rate('a', 1);
    const second = lib.rate('a', 1);
    await Promise.all([first, second, lib.rate('b', -1)]);
    expect(s.calls.filter((c) => c.startsWith('rate'))).toEqual(['rate ["a",0]', 'rate ["a",1]', 'rate ["b",-1]']);
    expect(lib.tracks.find((t) => t.id === 'a')?.rating).toBe(1);
  });

  it('operations on a track being deleted do nothing; rename answers the sentence without a call', async () => {
    const gate = deferred<Answer>();
    const s = scripted({
      list: () => ({ ok: true, data: [track('a'), track('b')] }),
      folders: () => ({ ok: true, data: [] }),
      remove: () => gate.promise,
    });
    const lib = createLibraryStore(() => s.bridge, fakePlayer().p);
    await lib.refresh();
    const rateQueued = lib.rate('a', 1); // queued before the deletion starts: checked again at its turn
    const removed = lib.remove('a');
    expect(lib.isRemoving('a')).toBe(true);
    expect(await lib.rename('a', 'New')).toBe(BEING_DELETED);
    expect(await lib.moveToFolder('a', 'f1')).toBe(false);
    expect(await lib.remove('a')).toBe(false);
    await lib.reveal('a');
    gate.resolve({ ok: true, data: null });
    await Promise.all([rateQueued, removed]);
    expect(await removed).toBe(true);
    expect(s.calls.filter((c) => !c.startsWith('list') && !c.startsWith('folders'))).toEqual(['remove ["a"]']);
    expect(lib.tracks.map((t) => t.id)).toEqual(['b']);
    expect(lib.isRemoving('a')).toBe(false);
  });

  it('a refused deletion of the playing track holds it again, paused, and shows the error', async () => {
    const s = scripted({
      list: () => ({ ok: true, data: [track('a'), track('b')] }),
      folders: () => ({ ok: true, data: [] }),
      remove: () => ({ ok: false, error: 'Track is locked.' }),
    });
    const { p, log } = fakePlayer('a');
    const lib = createLibraryStore(() => s.bridge, p);
    await lib.refresh();
    expect(await lib.remove('a')).toBe(false);
    expect(log.slice(1)).toEqual(['unload a', 'select a false']);
    expect(lib.error).toBe('Track is locked.');
    expect(lib.tracks.map((t) => t.id)).toEqual(['a', 'b']);
  });

  it('the playing track stops before the deletion is sent', async () => {
    const s = scripted({ list: () => ({ ok: true, data: [track('a')] }), folders: () => ({ ok: true, data: [] }) });
    const { p, log } = fakePlayer('a');
    const lib = createLibraryStore(() => s.bridge, p);
    await lib.refresh();
    const done = lib.remove('a');
    expect(log).toContain('unload a');
    expect(await done).toBe(true);
    expect(log.at(-1)).toBe('tracks ');
  });

  it('folder merges: create re-sorts, removing the filtered folder shows No folder with its tracks', async () => {
    const s = scripted({
      list: () => ({ ok: true, data: [track('a', { folderId: 'f2' })] }),
      folders: () => ({ ok: true, data: [{ id: 'f1', name: 'One', sortOrder: 1 }, { id: 'f2', name: 'Two', sortOrder: 3 }] }),
      folderCreate: (name) => ({ ok: true, data: { id: 'f3', name, sortOrder: 2 } }),
      folderRename: () => ({ ok: false, error: 'Folder name is taken.' }),
      folderRemove: () => ({ ok: true, data: { folders: [{ id: 'f1', name: 'One', sortOrder: 1 }], tracks: [track('a')] } }),
    });
    const lib = createLibraryStore(() => s.bridge, fakePlayer().p);
    await lib.refresh();
    expect((await lib.createFolder('Mid'))?.id).toBe('f3');
    expect(lib.folders.map((f) => f.id)).toEqual(['f1', 'f3', 'f2']);
    expect(await lib.renameFolder('f1', 'Two')).toBe('Folder name is taken.');
    expect(lib.error).toBeNull();
    lib.selectFolder({ kind: 'folder', id: 'f2' });
    expect(await lib.removeFolder('f2')).toBe(true);
    expect(lib.folderFilter).toEqual({ kind: 'none' });
    expect(lib.tracks[0].folderId).toBeUndefined();
  });

  it('moving to No folder sends only the id; the remix hand-over is taken once', async () => {
    const s = scripted({
      list: () => ({ ok: true, data: [track('a', { folderId: 'f1' })] }),
      folders: () => ({ ok: true, data: [] }),
      moveToFolder: (id) => ({ ok: true, data: track(id as string) }),
    });
    const lib = createLibraryStore(() => s.bridge, fakePlayer().p);
    await lib.refresh();
    expect(await lib.moveToFolder('a', null)).toBe(true);
    expect(s.calls.at(-1)).toBe('moveToFolder ["a"]');
    lib.setRemix({ prompt: 'p' });
    expect(lib.takeRemix()).toEqual({ prompt: 'p' });
    expect(lib.takeRemix()).toBeNull();
  });
});

describe('track helpers', () => {
  const t = (id: string, extra: Partial<LibraryTrack>) => track(id, extra);
  it.each([
    ['empty query', t('a', {}), '  ', true],
    ['name, case folded', t('a', { name: 'Night Drive' }), 'night', true],
    ['prompt', t('a', { prompt: 'dark liquid bass' }), 'LIQUID', true],
    ['tag', t('a', { tags: ['imported'] }), 'import', true],
    ['rounded detected tempo', t('a', { detected: { bpm: 119.6 } }), '120 bpm', true],
    ['detected key', t('a', { detected: { keyPitchClass: 'A', keyMode: 'minor' } }), 'a minor', true],
    ['no hit', t('a', { prompt: 'x' }), 'zzz', false],
  ])('matchesTrackQuery: %s', (_n, track, q, want) => expect(matchesTrackQuery(track, q)).toBe(want));

  const list = [
    t('old', { name: 'beta', createdAt: 1000, detected: { bpm: 140 } }),
    t('tie1', { name: 'Alpha', createdAt: 5000 }),
    t('tie2', { name: 'álpha', createdAt: 5000, detected: { bpm: 90 } }),
    t('new', { name: 'Gamma', createdAt: 9000 }),
  ];
  it.each([
    ['newest', ['new', 'tie1', 'tie2', 'old']],
    ['oldest', ['old', 'tie1', 'tie2', 'new']],
    ['name', ['tie1', 'tie2', 'old', 'new']],
    ['bpm', ['tie2', 'old', 'tie1', 'new']],
  ] as const)('sortTracks %s', (order, want) =>
    expect(sortTracks(list, order, new Intl.Collator('en-US', { sensitivity: 'base' })).map((x) => x.id)).toEqual(want));

  it('detected and target metadata', () => {
    expect(detectedMusicalMetadata(t('a', { detected: { bpm: 119.96 } })).bpm).toBe('120 BPM');
    expect(detectedMusicalMetadata(t('a', { detected: { bpm: 120.46, keyPitchClass: 'C#', keyMode: 'major' } }))).toEqual({ bpm: '120.5 BPM', key: 'C# major' });
    expect(detectedMusicalMetadata(t('a', { detected: { keyPitchClass: 'C#' } }))).toEqual({ bpm: null, key: null });
    expect(targetMusicalMetadata(t('a', { config: { bpm: 0, keyscale: '  ' } }))).toEqual({ bpm: null, key: null });
    expect(targetMusicalMetadata(t('a', { config: { bpm: 128, keyscale: ' D minor ' } }))).toEqual({ bpm: 128, key: 'D minor' });
  });

  it.each([
    ['No Folder', 'No Folder (user folder)'], ['ALL TRACKS', 'ALL TRACKS (user folder)'], ['Demos', 'Demos'], ['No folders', 'No folders'],
  ])('folderDisplayName(%s)', (name, want) => expect(folderDisplayName(name)).toBe(want));

  it('durations', () => {
    expect(trackDuration(187.4)).toBe('3:07');
    expect(trackDuration(undefined)).toBe('–:––');
  });

  it('sameConfig, requestMatches and comparisonForTrack', () => {
    expect(sameConfig(undefined, {})).toBe(true);
    expect(sameConfig({ bpm: 120 }, { bpm: 120 })).toBe(true);
    expect(sameConfig({ bpm: 120 }, { bpm: '120' })).toBe(false);
    expect(sameConfig({ bpm: 120 }, {})).toBe(false);
    const take = t('x', { prompt: 'p', preset: 'fast', seed: 7, requestedDurationSec: 30, createdAt: 2000 });
    const req = { prompt: 'p', preset: 'fast', seed: 7, durationSec: 30, lyrics: '' };
    expect(requestMatches(take, { request: req })).toBe(true);
    expect(requestMatches(take, { request: { ...req, seed: 8 } })).toBe(false);
    const running: ComparisonEntry = { status: 'running', startedAt: 1000, request: req, comparison: { blindLabel: 'B', revealed: false } };
    expect(comparisonForTrack(take, [running])).toEqual({ blindLabel: 'B', revealed: false });
    expect(comparisonForTrack(take, [{ ...running, startedAt: 3000 }])).toBeNull();
    const own: ComparisonEntry = { status: 'done', jobId: 'j1', comparison: { blindLabel: 'A', revealed: true } };
    expect(comparisonForTrack(t('y', { generationJobId: 'j1' }), [running, own])).toEqual({ blindLabel: 'A', revealed: true });
    expect(comparisonForTrack(t('z', {}), [{ job: { result: { trackId: 'z' } }, comparison: { blindLabel: 'A', revealed: false } }])?.blindLabel).toBe('A');
  });
});

describe('track detail helpers', () => {
  it('texts', () => {
    expect(seconds(undefined)).toBe('Unavailable');
    expect(seconds(1.5)).toBe('1.500 s');
    expect(bytes(1048576 * 2 + 44)).toBe('2.00 MiB (2,097,196 bytes)');
    expect(bytes(null)).toBe('Unavailable');
    expect(detectedValue({ capability: 'bpm-detect', value: { bpm: 120 } })).toBe('120.0 BPM');
    expect(detectedValue({ capability: 'key-detect', value: { pitchClass: 'A', mode: 'minor' } })).toBe('A minor');
    expect([{ status: 'queued' }, { status: 'running' }, { status: 'running', progress: 0.456 }, { status: 'done' }, { status: 'cancelled' }, { status: 'error' }]
      .map(jobStatus)).toEqual(['Queued', 'Running', 'Running (46%)', 'Completed', 'Cancelled', 'Failed']);
    expect(['commercial-candidate', 'evaluation-only', 'licence-required', 'blocked', 'x'].map(legalStatus))
      .toEqual(['Commercial candidate', 'Evaluation only', 'Terms required', 'Blocked', 'Disclosure missing']);
    expect(advancedRows('{"shift":1,"steps":"8"}')).toEqual([['shift', '1'], ['steps', '8']]);
    expect(advancedRows('[1,2]')).toEqual([]);
    expect(advancedRows('{bad')).toEqual([]);
    expect(detectedOf({ track: track('a'), processorResults: [
      { capability: 'bpm-detect', value: { bpm: 120 } }, { capability: 'key-detect', value: { pitchClass: 'A', mode: 'minor' } }] }))
      .toEqual({ bpm: 120, keyPitchClass: 'A', keyMode: 'minor' });
    expect(detectedOf({ track: track('a', { detected: { bpm: 90 } }), processorResults: [{ capability: 'bpm-detect', value: { bpm: 120 } }] })).toEqual({ bpm: 90 });
  });
  it.each([
    [{}, 'bpm-detect', 'No approved BPM detector is installed. Detection is off.'],
    [{ defaults: { 'key-detect': 'gone' }, providers: [] }, 'key-detect', 'The selected provider (gone) is unavailable. Detection is off until it returns.'],
    [{ providers: [{ id: 'p', capabilities: ['bpm-detect'] }] }, 'bpm-detect', 'Detection is off. Select an installed BPM provider to enable it.'],
    [{ defaults: { 'bpm-detect': 'p' }, providers: [{ id: 'p', capabilities: ['bpm-detect'] }] }, 'bpm-detect', 'Using p. Results stay labeled with its version.'],
  ])('providerState %#', (settings, cap, want) => expect(providerState(settings, cap)).toBe(want));
});

describe('detail loader', () => {
  afterEach(() => vi.useRealTimers());

  it('re-reads every 1000 ms while a job is queued or running and stops when closed', async () => {
    vi.useFakeTimers();
    const statuses = ['queued', 'running', 'done'];
    let calls = 0;
    const bridge: DetailBridge = {
      library: { detail: async () => ({ ok: true, data: { track: track('a'), processorJobs: [{ status: statuses[Math.min(calls++, 2)] }] } }) },
      processors: { analyze: async () => ({ ok: false, error: 'processor host is not initialized' }), retry: async () => ({ ok: true, data: null }) },
    };
    const d = createDetailLoader('a', () => bridge);
    await d.load();
    expect(calls).toBe(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(calls).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toBe(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toBe(3);
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toBe(3);

    calls = 0;
    const e = createDetailLoader('a', () => bridge);
    await e.load();
    e.dispose();
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toBe(1);
  });

  it('drops an answer overtaken by a newer load; an analyze failure shows beside the kept detail', async () => {
    const answers: ReturnType<typeof deferred<Answer>>[] = [];
    const bridge: DetailBridge = {
      library: { detail: () => { const g = deferred<Answer>(); answers.push(g); return g.promise; } },
      processors: { analyze: async () => ({ ok: false, error: 'processor host is not initialized' }), retry: async () => ({ ok: true, data: null }) },
    };
    const d = createDetailLoader('a', () => bridge);
    const first = d.load();
    const second = d.load();
    answers[1].resolve({ ok: true, data: { track: track('a', { name: 'new' }) } });
    answers[0].resolve({ ok: true, data: { track: track('a', { name: 'old' }) } });
    await Promise.all([first, second]);
    expect(d.detail?.track.name).toBe('new');
    const analyzed = d.analyze();
    await tick();
    answers[2].resolve({ ok: false, error: 'gone' });
    await analyzed;
    expect(d.actionError).toBe('processor host is not initialized');
    expect(d.detail?.track.name).toBe('new');
    expect(d.error).toBeNull();
  });
});

describe('remix fallback', () => {
  it.each([
    ['requested duration, profile and seed', track('a', { prompt: 'p', requestedDurationSec: 44.6, durationSec: 50, preset: 'turbo-validated', seed: 3, lyrics: '', config: { bpm: 100 } }),
      { prompt: 'p', durationSec: 45, preset: 'turbo-validated', seed: 3, config: { bpm: 100 } }],
    ['the track duration, then "fast"', track('b', { prompt: 'q', durationSec: 12.2, lyrics: 'la' }), { prompt: 'q', durationSec: 12, preset: 'fast', lyrics: 'la' }],
    ['30 seconds without any duration', track('c', {}), { prompt: '', durationSec: 30, preset: 'fast' }],
  ])('%s', (_n, t, want) => {
    expect(fallbackRemix(t)).toEqual(want);
  });
});
