import { describe, expect, it } from 'vitest';
import {
  CloudRunner,
  NO_FILTER,
  canSave,
  canTest,
  comparablePrice,
  contextText,
  defaultArgs,
  defaultOptions,
  localStatus,
  modalityText,
  passes,
  portValue,
  priceText,
  reentryTarget,
  updatedText,
  type CloudModel,
  type CloudProvider,
  type CloudSnapshot,
} from '../src/settings/more/cloud.svelte';

const text = (over: Partial<CloudModel> = {}): CloudModel => ({
  provider: 'openrouter',
  id: 'acme/chat',
  name: 'Acme Chat',
  inputModalities: ['text'],
  outputModalities: ['text'],
  contextWindow: 8192,
  maxOutput: 4096,
  supportedParameters: ['max_tokens', 'temperature'],
  privacyLabel: 'No provider fallback',
  free: false,
  price: { inputPerMillion: 0.4, outputPerMillion: 1.6 },
  ...over,
});
const image = (over: Partial<CloudModel> = {}): CloudModel =>
  text({ provider: 'imagerouter', id: 'acme/paint', name: 'Acme Paint', outputModalities: ['image'], contextWindow: null, maxOutput: null, price: { min: 0.01, typical: 0.02, max: 0.6 }, ...over });

describe('registry filter', () => {
  it.each([
    ['max', { max: 3, typical: 2, inputPerMillion: 1 }, 3],
    ['typical', { typical: 2, inputPerMillion: 1 }, 2],
    ['input per million', { inputPerMillion: 1, outputPerMillion: 9 }, 1],
    ['none', null, Infinity],
    ['output only', { outputPerMillion: 9 }, Infinity],
  ])('comparable price: %s', (_w, price, want) => expect(comparablePrice(text({ price }))).toBe(want));

  it.each([
    ['no filter, text', text(), {}, true],
    ['max 0.5 passes a text model at 0.4', text(), { maxPrice: 0.5 }, true],
    ['max 0.5 refuses an image model at 0.6', image(), { maxPrice: 0.5 }, false],
    ['max 0 is no filter', image(), { maxPrice: 0 }, true],
    ['max refuses a model without prices', text({ price: null }), { maxPrice: 100 }, false],
    ['min context 8192 passes 8192', text(), { minContext: 8192 }, true],
    ['min context 8193 refuses 8192', text(), { minContext: 8193 }, false],
    ['min context refuses an unknown window', image(), { minContext: 1 }, false],
    ['cover capability wants image output', text(), { capability: 'cover-generation' }, false],
    ['lyrics capability wants text output', text(), { capability: 'lyrics-assistance' }, true],
    ['image modality', image(), { modality: 'image' }, true],
    ['text modality refuses image', image(), { modality: 'text' }, false],
    ['provider', image(), { provider: 'openrouter' }, false],
    ['free only refuses paid', text(), { price: 'free' }, false],
    ['paid only', text(), { price: 'paid' }, true],
    ['free only, free', text({ free: true }), { price: 'free' }, true],
    ['search over the id', text(), { search: '  ACME/CH ' }, true],
    ['search over name and id together', text(), { search: 'chat acme/' }, true],
    ['search miss', text(), { search: 'paint' }, false],
  ] as const)('%s', (_what, model, over, want) => {
    expect(passes(model, { ...NO_FILTER, ...over })).toBe(want);
  });

  it('writes the model texts', () => {
    expect(modalityText(text({ inputModalities: [] }))).toBe('none → text');
    expect(modalityText(image({ inputModalities: ['text', 'image'] }))).toBe('text, image → image');
    expect(contextText(text({ contextWindow: 128000, maxOutput: 16384 }))).toBe('128,000 context; 16,384 max output');
    expect(contextText(text({ contextWindow: null, maxOutput: null }))).toBe('No context reported');
    expect(priceText(text())).toBe('$0.40 input / $1.60 output per M tokens');
    expect(priceText(text({ price: { outputPerMillion: 2 } }))).toBe('$0.00 input / $2.00 output per M tokens');
    expect(priceText(text({ price: null }))).toBe('Price not reported');
    expect(priceText(image())).toBe('min $0.010; typical $0.020; max $0.600 per image');
    expect(priceText(image({ price: { min: 0.01 } }))).toBe('min $0.010; typical $0.010; max $0.010 per image');
    expect(priceText(image({ price: { min: 0.01, typical: 0.03 } }))).toBe('min $0.010; typical $0.030; max $0.030 per image');
  });
});

const provider = (over: Partial<CloudProvider> = {}): CloudProvider => ({
  id: 'openrouter', name: 'OpenRouter', enabled: true, consented: true, hasKey: true, keyNeedsReentry: false, status: 'ready', tasks: {}, ...over,
});
const snap = (over: Partial<CloudSnapshot> = {}): CloudSnapshot => ({
  secureStorageAvailable: true, providers: [provider()], models: [text(), image(), text({ id: 'acme/draw', name: 'Draw', outputModalities: ['image'] })], defaults: {}, ...over,
});

describe('task defaults', () => {
  it('lists the provider\'s fitting models after "No default selected"', () => {
    expect(defaultOptions(snap(), 'song-ideas', 'openrouter')).toEqual([
      { value: '', label: 'No default selected' },
      { value: 'acme/chat', label: 'Acme Chat — acme/chat' },
    ]);
    expect(defaultOptions(snap(), 'cover-generation', 'imagerouter').map((o) => o.value)).toEqual(['', 'acme/paint']);
  });

  it('a stored default missing from the cache shows as unavailable', () => {
    const o = defaultOptions(snap({ defaults: { 'lyrics-assistance': 'gone/model' } }), 'lyrics-assistance', 'openrouter');
    expect(o[1]).toEqual({ value: 'gone/model', label: 'gone/model (unavailable)' });
  });

  it('"No default selected" sends no model id', () => {
    expect(defaultArgs('song-ideas', '')).toEqual(['song-ideas']);
    expect(defaultArgs('song-ideas', 'acme/chat')).toEqual(['song-ideas', 'acme/chat']);
  });

  it('the refresh line', () => {
    expect(updatedText(provider({ lastUpdatedAt: null }))).toBe('No cached models');
    const at = Date.UTC(2026, 0, 2, 3, 4, 5);
    expect(updatedText(provider({ lastUpdatedAt: at }), 'en-US')).toBe(`Models updated ${new Date(at).toLocaleString('en-US')}`);
  });
});

describe('re-entry focus', () => {
  const two = snap({ providers: [provider({ id: 'a' }), provider({ id: 'b', keyNeedsReentry: true }), provider({ id: 'c', keyNeedsReentry: true })] });
  it('lands on the first provider needing it, once', () => {
    expect(reentryTarget(two, false)).toBe('b');
    expect(reentryTarget(two, true)).toBeNull();
    expect(reentryTarget(snap(), false)).toBeNull();
    expect(reentryTarget(null, false)).toBeNull();
  });
});

describe('cloud runner', () => {
  it('marks the action busy, replaces the snapshot on success, keeps it on failure', async () => {
    const runner = new CloudRunner();
    let release: (v: { ok: true; data: unknown } | { ok: false; error: string }) => void = () => {};
    const first = runner.run('load', () => new Promise((r) => (release = r)));
    expect(runner.busy).toBe('load');
    release({ ok: true, data: snap() });
    await first;
    expect([runner.busy, runner.error, runner.snapshot?.providers.length]).toEqual([null, '', 1]);
    const before = runner.snapshot;
    const second = runner.run('key-openrouter', () => new Promise((r) => (release = r)));
    expect(runner.busy).toBe('key-openrouter');
    release({ ok: false, error: 'secure key storage is unavailable' });
    expect(await second).toBe(false);
    expect([runner.busy, runner.error, runner.snapshot]).toEqual([null, 'secure key storage is unavailable', before]);
    await runner.run('test-openrouter', async () => ({ ok: true, data: snap() }));
    expect(runner.error).toBe('');
  });
});

describe('local model', () => {
  const view = { enabled: true, host: '127.0.0.1', port: 11434, models: [] as string[] };
  it.each([
    ['11434', 11434],
    [' 8080 ', 8080],
    [0, 0],
    ['70000', 70000],
    ['', null],
    [null, null],
    ['abc', null],
    ['1e3', null],
  ])('port %j reads as %j', (t, want) => expect(portValue(t)).toBe(want));

  it.each([
    ['unchanged', false, '127.0.0.1', 11434, false, true],
    ['port changed', false, '127.0.0.1', 1234, true, false],
    ['host changed', false, 'localhost', 11434, true, false],
    ['empty port', false, '127.0.0.1', null, false, false],
    ['busy', true, '127.0.0.1', 1234, false, false],
  ] as const)('%s: save %s, test %s', (_w, busy, host, port, save, test) => {
    expect(canSave(busy, view, host, port)).toBe(save);
    expect(canTest(busy, view, host, port)).toBe(test);
  });

  it('tests only when turned on', () => expect(canTest(false, { ...view, enabled: false }, '127.0.0.1', 11434)).toBe(false));

  it('writes the status line', () => {
    expect(localStatus({ ...view, models: ['llama3'] })).toBe('1 model available: llama3');
    const ten = Array.from({ length: 10 }, (_, i) => `m${i}`);
    expect(localStatus({ ...view, models: ten })).toBe('10 models available: m0, m1, m2, m3, m4, m5, m6, m7, ...');
    expect(localStatus({ ...view, models: ten.slice(0, 8) })).toBe('8 models available: m0, m1, m2, m3, m4, m5, m6, m7');
    expect(localStatus({ ...view, lastCheckedAt: 1 })).toBe('No models listed yet.');
    expect(localStatus(view)).toBe('Not tested yet.');
  });
});
