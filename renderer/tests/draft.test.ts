import { describe, expect, it } from 'vitest';
import {
  CreateDraft,
  acceptsValue,
  changedAdvanced,
  fitConfig,
  optionalSeed,
  reconcileAdvanced,
  type AdvancedControl,
  type EngineCapabilities,
  type EngineInfo,
  type EngineProfile,
} from '../src/create/draft.svelte';

const range = (d: number, min: number, max: number) => ({ default: d, min, max });
const PROFILES: EngineProfile[] = [
  { id: 'turbo-validated', name: 'Turbo / 8', kind: 'validated', synthModel: 'turbo', steps: range(8, 8, 8), guidance: range(1, 1, 1), shift: 3, solver: 'euler' },
  { id: 'turbo-expert', name: 'Turbo experiment', kind: 'expert', synthModel: 'turbo', steps: range(8, 1, 20), guidance: range(1, 1, 1), shift: 3, solver: 'euler' },
  { id: 'sft-experiment', name: 'SFT', kind: 'expert', synthModel: 'sft', steps: range(50, 50, 50), guidance: range(1, 1, 7), shift: 1, solver: 'heun' },
];
const RUNTIME = { lmModels: ['lm-a', 'lm-b'], synthModels: ['turbo', 'sft'], adapters: ['style-x'], solvers: ['euler', 'heun'], defaultLmModel: 'lm-a', defaultSynthModel: 'turbo' };
const CONTROLS: AdvancedControl[] = [
  { id: 'crisp', kind: 'boolean', label: 'Crisp', default: false },
  { id: 'variations', kind: 'integer', label: 'Variations', min: 1, max: 5, default: 2 },
  { id: 'amount', kind: 'number', label: 'Amount', min: 0, max: 1, default: 0.5 },
  { id: 'flavour', kind: 'enum', label: 'Flavour', values: ['warm', 'cold'], default: 'warm' },
];
const NATIVE: EngineCapabilities = {
  lyrics: 'ace-structured', autoLyrics: true, styles: true, seed: true, commonControls: ['negativePrompt', 'bpm', 'keyscale', 'timeSignature'],
  advancedControls: [], duration: { minSec: 4, maxSec: 240 }, nativeTuning: true,
};
const DESCRIPTOR: EngineCapabilities = {
  lyrics: 'none', autoLyrics: false, styles: false, seed: false, commonControls: ['bpm'], advancedControls: CONTROLS,
  duration: { minSec: 1, maxSec: 60 }, nativeTuning: false,
};
const ace = (over: Partial<EngineInfo> = {}): EngineInfo => ({ id: 'ace', running: true, profiles: PROFILES, runtime: RUNTIME, capabilities: NATIVE, ...over });
const v2 = (): EngineInfo => ({ id: 'v2', running: false, startsOnDemand: true, profiles: [], runtime: { ...RUNTIME, lmModels: [], adapters: [] }, capabilities: DESCRIPTOR });

function draft(fill: (d: CreateDraft) => void = () => {}) {
  const d = new CreateDraft();
  d.ensureEngineInfo(ace());
  d.prompt = 'dark bass';
  fill(d);
  return d;
}

describe('buildRequest', () => {
  const SEED = 'Synthesis seed must be a whole number from 0 to 4294967295.';
  const cases: [string, (d: CreateDraft) => void, unknown][] = [
    ['empty prompt', (d) => (d.prompt = ''), { ok: false, error: 'Enter a prompt first.' }],
    ['spaces-only prompt before a bad seed', (d) => { d.prompt = '   '; d.seedText = 'abc'; }, { ok: false, error: 'Enter a prompt first.' }],
    ['seed -1', (d) => (d.seedText = '-1'), { ok: false, error: SEED }],
    ['seed one above the range', (d) => (d.seedText = '4294967296'), { ok: false, error: SEED }],
    ['seed 1.5', (d) => (d.seedText = '1.5'), { ok: false, error: SEED }],
    ['seed abc', (d) => (d.seedText = 'abc'), { ok: false, error: SEED }],
    ['LM seed abc', (d) => (d.steering.lmSeedText = 'abc'), { ok: false, error: 'LM seed must be a whole number from 0 to 4294967295.' }],
  ];
  it.each(cases)('%s', (_n, fill, want) => {
    expect(draft(fill).buildRequest()).toEqual(want);
  });

  it('carries only what was set, in order', () => {
    const r = draft((d) => { d.seedText = ' 7 '; d.steering.negative = ' pop '; d.steering.bpm = 0; d.steering.shift = 0; d.steering.guidance = 0; }).buildRequest();
    expect(r).toEqual({ ok: true, request: {
      prompt: 'dark bass', durationSec: 30, preset: 'turbo-validated', seed: 7,
      config: { negativePrompt: 'pop', steps: 8, lmModel: 'lm-a', synthModel: 'turbo', shift: 0, solver: 'euler' },
    } });
    expect(Object.keys((r as { request: object }).request)).toEqual(['prompt', 'durationSec', 'preset', 'seed', 'config']);
  });

  it.each([['4294967295', 4294967295], [' 7 ', 7], ['1e3', 1000], ['', undefined]])('seed %j reads %j', (text, seed) => {
    expect(optionalSeed(text as string)).toEqual({ ok: true, seed });
  });

  it('drops seed, lyrics, lmSeed and native keys for an engine that does not take them', () => {
    const d = draft((x) => {
      x.seedText = '5';
      x.steering.vocals = 'lyrics';
      x.steering.lyricsText = '[verse]\nla';
      x.steering.lmSeedText = '9';
      x.steering.keyscale = 'F minor';
      x.steering.bpm = 120;
    });
    d.ensureEngineInfo(v2());
    d.steering.advanced.variations = 4;
    const r = d.buildRequest();
    expect(r).toEqual({ ok: true, request: { prompt: 'dark bass', durationSec: 30, preset: 'turbo-validated', config: { bpm: 120, advanced: { variations: 4 } } } });
  });

  it('sends lyrics exactly as typed, and autoLyrics only when the engine writes lyrics', () => {
    const d = draft((x) => { x.steering.vocals = 'lyrics'; x.steering.lyricsText = '  [verse]\nla  '; });
    expect((d.buildRequest() as { request: { lyrics?: string } }).request.lyrics).toBe('  [verse]\nla  ');
    d.steering.vocals = 'auto';
    const r = d.buildRequest() as { request: { lyrics?: string; config: Record<string, unknown> } };
    expect(r.request.lyrics).toBeUndefined();
    expect(r.request.config.autoLyrics).toBe(true);
  });
});

describe('advanced values', () => {
  it.each([
    [CONTROLS[0], true, true], [CONTROLS[0], 1, false],
    [CONTROLS[1], 3, true], [CONTROLS[1], 3.5, false], [CONTROLS[1], 6, false], [CONTROLS[1], NaN, false],
    [CONTROLS[2], 0.25, true], [CONTROLS[2], 1.5, false],
    [CONTROLS[3], 'cold', true], [CONTROLS[3], 'hot', false],
  ])('acceptsValue(%j, %j) = %j', (c, v, want) => expect(acceptsValue(c as AdvancedControl, v)).toBe(want));

  it('reconciles to one valid entry per control, in order', () => {
    const r = reconcileAdvanced({ stray: 1, flavour: 'hot', variations: 4 }, DESCRIPTOR);
    expect(r).toEqual({ crisp: false, variations: 4, amount: 0.5, flavour: 'warm' });
    expect(Object.keys(r)).toEqual(['crisp', 'variations', 'amount', 'flavour']);
    expect(reconcileAdvanced({ crisp: true }, null)).toEqual({});
  });

  it('values equal to their defaults produce no advanced key; a changed one travels alone', () => {
    expect(changedAdvanced({ crisp: false, variations: 2, amount: 0.5, flavour: 'warm' }, DESCRIPTOR)).toBeUndefined();
    expect(changedAdvanced({ crisp: false, variations: 2, amount: 0.5, flavour: 'cold' }, DESCRIPTOR)).toEqual({ flavour: 'cold' });
  });

  it('fitConfig keeps only what the engine takes', () => {
    expect(fitConfig({ steps: 8, bpm: 100, advanced: { a: 1 }, adapter: 'x', autoLyrics: true }, DESCRIPTOR)).toEqual({ bpm: 100, advanced: { a: 1 } });
    expect(fitConfig({ steps: 8, advanced: { a: 1 }, adapter: 'x', autoLyrics: true }, { ...NATIVE, styles: false, autoLyrics: false })).toEqual({ steps: 8 });
    expect(fitConfig({ adapter: 'x' }, { ...NATIVE, styles: false })).toBeUndefined();
    expect(fitConfig({ steps: 8 }, null)).toEqual({ steps: 8 });
  });
});

describe('fitting to an engine', () => {
  it('an engine switch without the current preset: expert when steps differ from 8, else validated', () => {
    const d = draft((x) => { x.presetId = 'gone'; x.steering.steps = 12; });
    d.ensureEngineInfo(ace());
    expect([d.presetId, d.steering.steps, d.steering.guidance, d.steering.shift, d.steering.solver]).toEqual(['turbo-expert', 8, 1, 3, 'euler']);
    const e = draft((x) => { x.presetId = 'gone'; x.steering.steps = 8; });
    e.ensureEngineInfo(ace());
    expect(e.presetId).toBe('turbo-validated');
  });

  it('keeps values of a known profile and takes its synthesis model', () => {
    const d = draft((x) => { x.selectProfile(PROFILES[2]); x.steering.guidance = 5; x.steering.synthModel = 'other'; });
    d.ensureEngineInfo(ace());
    expect([d.presetId, d.steering.steps, d.steering.guidance, d.steering.synthModel, d.steering.solver]).toEqual(['sft-experiment', 50, 5, 'sft', 'heun']);
  });

  it.each([[300, 240], [2, 4], [null, 4], [30, 30]])('length %j becomes %j in 4..240', (len, want) => {
    const d = draft((x) => (x.lengthSec = len));
    d.ensureEngineInfo(ace());
    expect(d.lengthSec).toBe(want);
  });

  it('clears an unknown language model and an unloaded style; a missing runtime clears both', () => {
    const d = draft((x) => { x.steering.lmModel = 'lm-b'; x.steering.adapter = 'style-x'; x.steering.adapterScale = 0.7; });
    d.ensureEngineInfo(ace());
    expect([d.steering.lmModel, d.steering.adapter, d.steering.adapterScale]).toEqual(['lm-b', 'style-x', 0.7]);
    d.steering.adapter = 'remixed-style';
    d.ensureEngineInfo(ace());
    expect([d.steering.adapter, d.steering.adapterScale]).toEqual(['', null]);
    d.steering.adapter = 'style-x';
    d.ensureEngineInfo(ace({ runtime: undefined }));
    expect([d.steering.lmModel, d.steering.adapter]).toEqual(['', '']);
  });
});

describe('remix', () => {
  it('applyRemix then buildRequest keeps exactly what was set', () => {
    const request = {
      prompt: 'old take', durationSec: 45, preset: 'turbo-expert', seed: 11, lyrics: '[verse]\nhey',
      config: { negativePrompt: 'pop', bpm: 140, keyscale: 'D minor', steps: 12, guidance: 1, lmModel: 'lm-b', synthModel: 'turbo', timeSignature: '4', shift: 2.5, solver: 'heun', adapter: 'style-x', adapterScale: 0.8, rewritePrompt: false, lmSeed: 3 },
    };
    const d = new CreateDraft();
    d.applyRemix(request);
    expect(d.steering.advancedOpen).toBe(true);
    expect(d.steering.vocals).toBe('lyrics');
    d.ensureEngineInfo(ace());
    expect(d.buildRequest()).toEqual({ ok: true, request });
  });

  it('a remix without steering values leaves Advanced folded; autoLyrics sets the engine-written vocals', () => {
    const d = new CreateDraft();
    d.applyRemix({ prompt: 'p', durationSec: 30, preset: 'turbo-validated', config: { autoLyrics: true, negativePrompt: 'x' } });
    expect([d.steering.advancedOpen, d.steering.vocals, d.seedText]).toEqual([false, 'auto', '']);
  });
});
