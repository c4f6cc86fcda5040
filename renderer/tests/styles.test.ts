import { describe, expect, it } from 'vitest';
import { STALE_STYLE_NOTE, StylePickerModel, type PickerBridge } from '../src/styles/picker.svelte';
import {
  downloadsText, installedOriginLabel, installedVisible, matchesCategory, matchesOrigin, matchesQuery, megabytes,
  offerInstalled, offerPercent, offerVisible, pickerEntries, sortTrainings, styleRegistryName, stylesCount,
  trainingVisible, emptyFilters, type AdapterRecord, type StyleIndexEntry, type StyleOffer,
} from '../src/styles/styles';

const DIGEST = '0123abcd' + 'e'.repeat(56);

describe('styleRegistryName', () => {
  it.each([
    ['My Style', 'my-style-0123abcd'],
    ['!!!', 'style-0123abcd'],
    ['  Lo-Fi   Tape__Hiss!  ', 'lo-fi-tape-hiss-0123abcd'],
    ['a'.repeat(60), 'a'.repeat(40) + '-0123abcd'],
    // 39 letters then a run that becomes "-": cut at 40 keeps the "-", trimming happened before the cut.
    ['b'.repeat(39) + '  c', 'b'.repeat(39) + '--0123abcd'],
    // JavaScript lower-cases İ to "i" and a combining dot, which becomes "-".
    ['İstanbul', 'i-stanbul-0123abcd'],
    ['Kelvin \u212A', 'kelvin-k-0123abcd'],
    ['ẞtraße', 'tra-e-0123abcd'],
  ])('%j → %s', (name, want) => {
    expect(styleRegistryName(name, DIGEST)).toBe(want);
  });
});

const rec = (id: string, displayName: string, extra: Partial<AdapterRecord> = {}): AdapterRecord => ({
  id, displayName, sha256: id.padEnd(8, '0') + 'f'.repeat(56), format: 'safetensors', origin: 'imported', ...extra,
});

describe('pickerEntries', () => {
  const records = [
    rec('aaaa1111', 'Warm Texture'),
    rec('bbbb2222', 'Night Groove', { origin: 'yours' }),
    rec('cccc3333', 'Plain', { origin: 'downloaded' }),
    rec('dddd4444', 'Folder style', { format: 'peft' }),
    rec('eeee5555', 'From offer', { sourceOfferId: 'offer-1' }),
  ];
  it('keeps safetensors in library order with category, origin label and loaded', () => {
    const e = pickerEntries(records, [styleRegistryName('Plain', records[2].sha256)], '');
    expect(e.map((x) => [x.record.id, x.category, x.originLabel, x.loaded])).toEqual([
      ['aaaa1111', 'Texture', 'Imported', false],
      ['bbbb2222', 'Groove', 'Yours', false],
      ['cccc3333', 'Other', 'Community', true],
      ['eeee5555', 'Other', 'Community', false],
    ]);
  });
  it.each([
    ['  NIGHT ', ['bbbb2222']],
    ['community', ['cccc3333', 'eeee5555']],
    ['yours', ['bbbb2222']],
    ['folder', []],
    ['', ['aaaa1111', 'bbbb2222', 'cccc3333', 'eeee5555']],
  ])('search %j', (q, ids) => {
    expect(pickerEntries(records, null, q).map((x) => x.record.id)).toEqual(ids);
  });
});

type Answer = { ok: true; data: unknown } | { ok: false; error: string };
function pickerBridge(list: () => Answer | Promise<Answer>) {
  const calls: string[] = [];
  let release: (() => void) | null = null;
  const bridge: PickerBridge = {
    adapters: { list: async () => (calls.push('list'), list()) },
    perf: {
      restartEngine: () => {
        calls.push('restart');
        return new Promise<Answer>((r) => (release = () => r({ ok: true, data: null })));
      },
    },
  };
  return { bridge, calls, finishRestart: () => release?.() };
}

describe('style picker rules', () => {
  const lib = [rec('aaaa1111', 'Warm Texture'), rec('bbbb2222', 'Night Groove', { origin: 'yours' })];
  const warm = styleRegistryName('Warm Texture', lib[0].sha256);
  const night = styleRegistryName('Night Groove', lib[1].sha256);

  it('finds the current style whatever the search, and chooses only loaded rows', async () => {
    const steering = { adapter: warm, adapterScale: 0.5 };
    const { bridge } = pickerBridge(() => ({ ok: true, data: lib }));
    const m = new StylePickerModel(() => bridge, steering);
    await m.load();
    m.live = [warm];
    m.search = 'night';
    expect(m.shown.map((e) => e.name)).toEqual([night]);
    expect(m.current?.name).toBe(warm);
    expect(m.choose(m.shown[0])).toBe(false);
    expect(steering).toEqual({ adapter: warm, adapterScale: 0.5 });
    m.live = [warm, night];
    expect(m.choose(m.shown[0])).toBe(true);
    expect(steering).toEqual({ adapter: night, adapterScale: 0.5 });
    m.choose(null);
    expect(steering).toEqual({ adapter: '', adapterScale: null });
  });

  it.each([
    // [adapter, live, library answer, cleared]
    ['gone-style-12345678', ['x'], lib, true],
    ['gone-style-12345678', ['gone-style-12345678'], lib, false],
    ['gone-style-12345678', null, lib, false],
    ['gone-style-12345678', ['x'], [], false],
    [night, [], lib, false],
  ])('a remixed %s with live %j: cleared %s', async (adapter, live, answer, cleared) => {
    const steering = { adapter, adapterScale: 1.2 };
    const { bridge } = pickerBridge(() => ({ ok: true, data: answer }));
    const m = new StylePickerModel(() => bridge, steering);
    await m.load();
    m.live = live;
    m.reconcile();
    expect(steering.adapter === '').toBe(cleared);
    expect(m.note).toBe(cleared ? STALE_STYLE_NOTE : null);
    if (cleared) {
      expect(steering.adapterScale).toBeNull();
      m.choose(null);
      expect(m.note).toBeNull();
    }
  });

  it('a failed library read keeps the earlier list', async () => {
    let answer: Answer = { ok: true, data: lib };
    const { bridge } = pickerBridge(() => answer);
    const m = new StylePickerModel(() => bridge, { adapter: '', adapterScale: null });
    await m.load();
    answer = { ok: false, error: 'Is a directory' };
    await m.load();
    expect(m.all.map((e) => e.record.id)).toEqual(['aaaa1111', 'bbbb2222']);
  });

  it('restarts the engine one at a time', async () => {
    const { bridge, calls, finishRestart } = pickerBridge(() => ({ ok: true, data: [] }));
    const m = new StylePickerModel(() => bridge, { adapter: '', adapterScale: null });
    const first = m.restart();
    expect(m.restarting).toBe(true);
    await m.restart();
    expect(calls.filter((c) => c === 'restart')).toHaveLength(1);
    finishRestart();
    await first;
    expect(m.restarting).toBe(false);
  });
});

const entry = (id: string, extra: Partial<StyleIndexEntry> = {}): StyleIndexEntry => ({
  id, name: id, categories: [], tags: [], bytes: 0, downloadCount: 0, updatedAt: '2026-01-01T00:00:00Z', yours: false, ...extra,
});
const offer = (id: string, extra: Partial<StyleOffer> = {}): StyleOffer => ({
  id, name: id, maker: 'maker', description: '', tags: [], format: 'safetensors', sourceUrl: `https://example.test/${id}`,
  sourceRevision: 'r1', claimedLicense: '', terms: '', claimedBaseModel: '', compatibility: '', rights: '',
  requiresRiskAcknowledgement: false, installable: true, availabilityNote: '', lane: 'community', ...extra,
});

describe('filters', () => {
  it.each([
    [{ query: '' }, ['x'], true],
    [{ query: '  ' }, [], true],
    [{ query: ' LoFi ' }, ['Warm lofi tape'], true],
    [{ query: 'lofi' }, [null, undefined, 'other'], false],
  ])('matchesQuery %j %j', (f, texts, want) => {
    expect(matchesQuery(f, texts)).toBe(want);
  });
  it.each([
    ['all', [], true],
    ['other', [], true],
    ['other', ['texture'], false],
    ['texture', ['texture', 'groove'], true],
    ['groove', ['texture'], false],
  ] as const)('matchesCategory %s %j', (category, cats, want) => {
    expect(matchesCategory({ category }, [...cats])).toBe(want);
  });
  it.each([
    [[], [], true],
    [['trained'], [], false],
    [['trained'], ['trained', 'community'], true],
    [['experimental'], ['community'], false],
  ] as const)('matchesOrigin %j %j', (origins, item, want) => {
    expect(matchesOrigin({ origins: [...origins] }, [...item])).toBe(want);
  });

  const lanes = new Map([['exp-1', 'experimental'], ['com-1', 'community']]);
  const installed = [
    rec('aaaa', 'Mine', { origin: 'yours', visibility: 'private' }),
    rec('bbbb', 'Theirs', { origin: 'downloaded' }),
    rec('cccc', 'Offered', { sourceOfferId: 'exp-1' }),
    rec('dddd', 'Plain import', { claimedBaseModel: 'ace-step v1' }),
  ];
  const trainings = [entry('t-mine', { yours: true, categories: ['texture'] }), entry('t-other', { categories: ['groove'] }), entry('t-none')];
  const offers = [offer('com-1'), offer('exp-1', { lane: 'experimental' })];
  const visible = (f: ReturnType<typeof emptyFilters>) => [
    ...trainings.filter((t) => trainingVisible(f, t)).map((t) => t.id),
    ...offers.filter((o) => offerVisible(f, o)).map((o) => o.id),
    ...installed.filter((s) => installedVisible(f, s, lanes)).map((s) => s.id),
  ];
  it.each([
    [{}, ['t-mine', 't-other', 't-none', 'com-1', 'exp-1', 'aaaa', 'bbbb', 'cccc', 'dddd']],
    [{ category: 'texture' }, ['t-mine']],
    [{ category: 'other' }, ['t-none', 'com-1', 'exp-1', 'aaaa', 'bbbb', 'cccc', 'dddd']],
    [{ origins: ['trained'] }, ['t-mine', 'aaaa']],
    [{ origins: ['experimental'] }, ['exp-1', 'cccc']],
    [{ origins: ['community'] }, ['t-mine', 't-other', 't-none', 'com-1', 'bbbb']],
    [{ query: 'ACE-STEP' }, ['dddd']],
    [{ query: 'maker' }, ['com-1', 'exp-1']],
    [{ query: 'groove' }, ['t-other']],
  ] as const)('%j', (f, ids) => {
    expect(visible({ ...emptyFilters(), ...(f as object) })).toEqual(ids);
  });

  it('origin labels of installed styles', () => {
    const more = [rec('eeee', 'Shared', { origin: 'yours', visibility: 'community' }), rec('ffff', 'Com', { sourceOfferId: 'com-1' })];
    expect([...installed, ...more].map((s) => installedOriginLabel(s, lanes))).toEqual([
      'Private', 'Downloaded', 'Experimental', 'Imported', 'Trained by you', 'Community',
    ]);
  });
});

describe('small texts and rules', () => {
  it.each([
    [0, '0.0 MB'],
    [1048576, '1.0 MB'],
    [1572864, '1.5 MB'],
    [123456789, '117.7 MB'],
  ])('megabytes(%d)', (b, want) => expect(megabytes(b)).toBe(want));
  it('download and style counts', () => {
    expect([0, 1, 2].map(downloadsText)).toEqual(['0 downloads', '1 download', '2 downloads']);
    expect([1, 2].map(stylesCount)).toEqual(['1 style', '2 styles']);
  });
  it('trainings newest first by text', () => {
    const sorted = sortTrainings([
      entry('a', { updatedAt: '2026-01-02T00:00:00Z' }), entry('b', { updatedAt: '2026-03-01T00:00:00Z' }), entry('c', { updatedAt: '2025-12-31T23:59:59Z' }),
    ]);
    expect(sorted.map((e) => e.id)).toEqual(['b', 'a', 'c']);
  });
  it.each([
    [[rec('x', 'X', { sourceOfferId: 'o1' })], true],
    [[rec('x', 'X', { sourceOfferId: 'o2', sourceUrl: 'https://example.test/o1' })], false],
    [[rec('x', 'X', { sourceUrl: 'https://example.test/o1' })], true],
    [[rec('x', 'X', { sourceUrl: '' })], false],
    [[], false],
  ])('offer installed by offer id or source URL (%#)', (list, want) => {
    expect(offerInstalled(offer('o1'), list)).toBe(want);
  });
  it.each([
    [10, 0, null],
    [0, 100, 0],
    [50, 200, 25],
    [333, 1000, 33],
    [1500, 1000, 100],
  ])('offer progress %d/%d', (r, t, want) => expect(offerPercent(r, t)).toBe(want));
});
