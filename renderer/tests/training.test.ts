import { describe, expect, it } from 'vitest';
import {
  canDelete, canResume, canRetryUpload, chipOf, createTrainingStore, historyLine, profileLine, shownStage, stageBadge,
  stageLabel, transferText, type TrainingBridge, type TrainingJob, type TrainingProgress,
} from '../src/training/training.svelte';
import {
  TrainingWizardModel, advancedSummary, applyNumberInput, overrideCount, resolveTierPreview, type FolderScan,
  type WizardBridge,
} from '../src/training/wizard.svelte';

type Answer = { ok: true; data: unknown } | { ok: false; error: string };
const tick = () => new Promise((r) => setTimeout(r, 0));

const job = (id: string, status: string, extra: Partial<TrainingJob> = {}): TrainingJob => ({
  id, name: id, categories: ['texture'], status, stages: [], createdAt: '2026-03-04T10:00:00Z', ...extra,
});

function trainingBridge(answers: Partial<Record<keyof TrainingBridge['training'], (...a: unknown[]) => Answer | Promise<Answer>>> = {}) {
  const calls: string[] = [];
  let pushJobs: (j: TrainingJob[]) => void = () => {};
  let pushProgress: (p: TrainingProgress) => void = () => {};
  const verb = (name: keyof TrainingBridge['training']) => async (...a: unknown[]) => {
    calls.push(`${name} ${JSON.stringify(a)}`);
    const f = answers[name];
    return f ? f(...a) : { ok: true, data: null };
  };
  const bridge = {
    training: {
      list: verb('list'), start: verb('start'), cancel: verb('cancel'), resume: verb('resume'), deleteJob: verb('deleteJob'),
      retryUpload: verb('retryUpload'),
      onJobs: (cb: (j: TrainingJob[]) => void) => ((pushJobs = cb), () => {}),
      onProgress: (cb: (p: TrainingProgress) => void) => ((pushProgress = cb), () => {}),
    },
  } as TrainingBridge;
  return { bridge, calls, push: (j: TrainingJob[]) => pushJobs(j), progress: (p: TrainingProgress) => pushProgress(p) };
}

describe('training store', () => {
  it('a push before the list answer wins over the answer', async () => {
    let answer!: (a: Answer) => void;
    const b = trainingBridge({ list: () => new Promise<Answer>((r) => (answer = r)) });
    const store = createTrainingStore(() => b.bridge);
    const init = store.initialize();
    await tick();
    b.push([job('pushed', 'saved')]);
    answer({ ok: true, data: [job('stale', 'running')] });
    await init;
    expect(store.jobs.map((j) => j.id)).toEqual(['pushed']);
    expect(store.loaded).toBe(true);
    expect(store.error).toBeNull();
  });

  it('takes the list answer without a push; a failed list is its error', async () => {
    const ok = trainingBridge({ list: () => ({ ok: true, data: [job('a', 'saved')] }) });
    const s1 = createTrainingStore(() => ok.bridge);
    await s1.initialize();
    expect(s1.jobs.map((j) => j.id)).toEqual(['a']);
    const bad = trainingBridge({ list: () => ({ ok: false, error: 'store unreadable' }) });
    const s2 = createTrainingStore(() => bad.bridge);
    await s2.initialize();
    expect([s2.error, s2.loaded]).toEqual(['store unreadable', true]);
  });

  it.each([
    [['saved', 'uploading', 'failed'], 'j1', ['j0', 'j2']],
    [['running', 'saved'], 'j0', ['j1']],
    [['interrupted', 'awaiting-upload', 'cancelled'], null, ['j0', 'j1', 'j2']],
  ])('active of %j', async (statuses, active, history) => {
    const b = trainingBridge({ list: () => ({ ok: true, data: statuses.map((s, i) => job(`j${i}`, s)) }) });
    const store = createTrainingStore(() => b.bridge);
    await store.initialize();
    expect(store.active?.id ?? null).toBe(active);
    expect(store.history.map((j) => j.id)).toEqual(history);
  });

  it('an operation refused holds its text until the next operation starts', async () => {
    const b = trainingBridge({ resume: () => ({ ok: false, error: 'The job cannot be resumed.' }) });
    const store = createTrainingStore(() => b.bridge);
    expect(await store.resume('j1')).toBe(false);
    expect(store.error).toBe('The job cannot be resumed.');
    expect(await store.deleteJob('j1')).toBe(true);
    expect(store.error).toBeNull();
    expect(b.calls).toEqual(['resume ["j1"]', 'deleteJob ["j1"]']);
  });

  it('start sends a plain copy', async () => {
    const b = trainingBridge({ start: (input) => ({ ok: true, data: input }) });
    const store = createTrainingStore(() => b.bridge);
    const input = { name: 'x', categories: ['texture'] };
    const r = await store.start(input);
    expect(r.ok && r.data).not.toBe(input);
    expect(r.ok && r.data).toEqual(input);
  });
});

describe('progress display', () => {
  const running = job('j1', 'running', {
    stages: [
      { name: 'scan', status: 'done', percent: 100 },
      { name: 'stems', status: 'active', percent: 10, detail: 'one.wav' },
      { name: 'tag', status: 'queued', percent: 0 },
    ],
  });
  it.each([
    [{ jobId: 'j1', stage: 'stems', percent: 57.4, detail: 'two.wav' }, 57.4, 'two.wav'],
    [{ jobId: 'other', stage: 'stems', percent: 90, detail: 'x' }, 10, 'one.wav'],
    [{ jobId: 'j1', stage: 'tag', percent: 90, detail: 'x' }, 10, 'one.wav'],
    [null, 10, 'one.wav'],
  ])('event %j', (p, percent, detail) => {
    const s = shownStage(running, running.stages[1], p);
    expect([s.percent, s.detail]).toEqual([percent, detail]);
  });
  it('stage badges and texts', () => {
    expect(['done', 'active', 'failed', 'skipped', 'queued', 'cancelled'].map((status) => stageBadge({ status, percent: 41.6 }))).toEqual([
      { text: 'Done', tone: 'success', outline: false },
      { text: '42%', tone: 'accent', outline: false },
      { text: 'Failed', tone: 'danger', outline: false },
      { text: 'Skipped', tone: 'neutral', outline: false },
      { text: 'Queued', tone: 'neutral', outline: true },
      { text: 'Queued', tone: 'neutral', outline: true },
    ]);
    expect(['pulldown', 'register', 'train-groove'].map(stageLabel)).toEqual(['Adding it to your Styles', 'Adding it to your Styles', 'Training Groove']);
  });
  it.each([
    ['running', 'Running', 'accent', [false, false, false]],
    ['interrupted', 'Interrupted', 'warning', [true, false, true]],
    ['awaiting-upload', 'Awaiting upload', 'warning', [false, true, true]],
    ['uploading', 'Uploading', 'accent', [false, false, true]],
    ['live', 'Live', 'success', [false, false, true]],
    ['saved', 'Private', 'success', [false, false, true]],
    ['failed', 'Failed', 'danger', [true, false, true]],
    ['cancelled', 'Cancelled', 'neutral', [false, false, true]],
  ])('chip and actions of %s', (status, text, tone, actions) => {
    expect(chipOf(status)).toEqual({ text, tone });
    expect([canResume(status), canRetryUpload(status), canDelete(status)]).toEqual(actions);
  });
  it('history and profile lines', () => {
    const j = job('j', 'saved', {
      categories: ['texture', 'groove'], createdAt: '2026-03-04T10:00:00Z',
      artifacts: [{ bytes: 3 * 1048576 }, { bytes: 1048576 / 2 }], profiles: { texture: { tier: '12gb', rank: 32, optimizer: 'adamw' } },
    });
    expect(historyLine(j, 'en-US')).toBe('texture + groove / 3/4/26 / 4 MB');
    expect(historyLine({ ...j, artifacts: [] }, 'en-US')).toBe('texture + groove / 3/4/26');
    expect(profileLine(j)).toBe('12gb tier / rank 32 / adamw');
    expect(profileLine({ ...j, profiles: {} })).toBeNull();
  });
  it.each([
    [{ phase: 'queued', position: 3 }, 0, 'Queued for download · 3 ahead'],
    [{ phase: 'queued', position: 1 }, 0, 'Queued for download · 1 ahead'],
    [{ phase: 'queued', position: 0 }, 0, 'Queued for download'],
    [{ phase: 'downloading', position: 0 }, 37, 'Installing 37%'],
  ])('pack transfer %j', (entry, pct, want) => expect(transferText(entry, pct)).toBe(want));
});

describe('tier preview and overrides', () => {
  it.each([
    [0, '8 GB', 16, 'adafactor', true],
    [10239, '8 GB', 16, 'adafactor', true],
    [10240, '12 GB', 32, 'adamw', true],
    [12288, '12 GB', 32, 'adamw', true],
    [16384, '16 GB', 64, 'adamw', false],
    [24576, '24 GB+', 128, 'adamw', false],
    [undefined, '8 GB', 16, 'adafactor', true],
    ['12288', '8 GB', 16, 'adafactor', true],
    [NaN, '8 GB', 16, 'adafactor', true],
  ])('%j MB', (mb, label, rank, optimizer, offload) => {
    expect(resolveTierPreview(mb)).toMatchObject({ label, rank, optimizer, offloadEncoder: offload });
  });
  it.each([
    ['rank', '300', 256],
    ['batchSize', '2.6', 3],
    ['epochs', '0', 1],
    ['gradientAccumulation', ' 12 ', 12],
  ] as const)('%s typed %j stores %d', (key, text, want) => {
    expect(applyNumberInput({}, key, text)[key]).toBe(want);
  });
  it('empty is Auto, text is ignored, and the summary counts overrides', () => {
    let o = applyNumberInput({ rank: 64 }, 'rank', '  ');
    expect('rank' in o).toBe(false);
    o = applyNumberInput({ rank: 64 }, 'rank', 'abc');
    expect(o).toEqual({ rank: 64 });
    const tier = resolveTierPreview(12288);
    expect(advancedSummary({}, tier)).toBe('Auto: 12 GB tier — rank 32, adamw');
    expect(advancedSummary({ rank: 8 }, tier)).toBe('Auto: 12 GB tier — rank 32, adamw · 1 override');
    expect(advancedSummary({ rank: 8, offloadEncoder: false }, tier)).toBe('Auto: 12 GB tier — rank 32, adamw · 2 overrides');
    expect(overrideCount({ offloadEncoder: false })).toBe(1);
  });
});

const scan: FolderScan = {
  folderToken: 'tok', folderName: 'songs', trackCount: 2, totalDurationSec: 125, skipped: [],
  preflight: { ok: true, rows: [] }, vramTotalMb: 12288,
};
function wizardBridge(visibility: string, reserve: (name: string, cats: string[]) => Answer = () => ({
  ok: true, data: { available: true, visibility, trainingId: 'tid-1', version: 1 },
})) {
  const calls: string[] = [];
  const bridge: WizardBridge = {
    training: {
      visibility: async () => ({ ok: true, data: visibility }),
      scanFolder: async () => (calls.push('scan'), { ok: true, data: scan }),
      reserveName: async (name, cats) => (calls.push(`reserve ${JSON.stringify([name, cats])}`), reserve(name, cats)),
    },
  };
  return { bridge, calls };
}

describe('wizard', () => {
  it('community: each step gates Continue, and any edit drops the reservation', async () => {
    const { bridge, calls } = wizardBridge('community');
    const w = new TrainingWizardModel(() => bridge);
    await w.loadVisibility();
    expect(w.canContinue).toBe(false);
    await w.chooseFolder();
    expect(w.step).toBe(2);
    expect(w.canContinue).toBe(true);
    w.next();
    w.setName('ab');
    expect(w.canCheck).toBe(false);
    w.setName(' ab-c ');
    expect(w.canCheck).toBe(true);
    await w.checkName();
    expect(calls.at(-1)).toBe('reserve ["ab-c",["texture"]]');
    expect(w.canContinue).toBe(true);
    w.toggleCategory('groove');
    expect(w.canContinue).toBe(false);
    await w.checkName();
    w.setName('ab-cd');
    expect(w.reserve).toBeNull();
    await w.checkName();
    w.next();
    expect(w.step).toBe(4);
    w.rights = true;
    expect(w.canContinue).toBe(false);
    w.publicUpload = true;
    w.next();
    expect(w.step).toBe(5);
    expect(Object.keys(w.startInput())).toEqual([
      'folderToken', 'name', 'trainingId', 'version', 'categories', 'publicUploadAcknowledged', 'rightsAttested',
    ]);
    w.advanced = applyNumberInput({}, 'rank', '300');
    expect(w.startInput()).toEqual({
      folderToken: 'tok', name: 'ab-cd', trainingId: 'tid-1', version: 1, categories: ['texture', 'groove'],
      publicUploadAcknowledged: true, rightsAttested: true, advanced: { rank: 256 },
    });
  });

  it('without a category the check asks nothing', async () => {
    const { bridge, calls } = wizardBridge('community');
    const w = new TrainingWizardModel(() => bridge);
    w.setName('abcd');
    w.toggleCategory('texture');
    await w.checkName();
    expect(calls).toEqual([]);
  });

  it('private: Rights needs only the rights switch and the start input says no public upload', async () => {
    const { bridge } = wizardBridge('private');
    const w = new TrainingWizardModel(() => bridge);
    await w.loadVisibility();
    expect(w.isPrivate).toBe(true);
    await w.chooseFolder();
    w.next();
    w.setName('mine');
    await w.checkName();
    w.next();
    w.rights = true;
    expect(w.canContinue).toBe(true);
    w.next();
    expect(w.canLaunch).toBe(true);
    expect(w.startInput().publicUploadAcknowledged).toBe(false);
    let sent: unknown;
    expect(await w.launch(async (input) => ((sent = input), { ok: true, data: {} }))).toBe(true);
    expect((sent as { name: string }).name).toBe('mine');
  });

  it('an unavailable name, a folder not ready and a refused start', async () => {
    const { bridge } = wizardBridge('community', () => ({ ok: true, data: { available: false, visibility: 'community', message: 'That name is taken.' } }));
    const w = new TrainingWizardModel(() => bridge);
    await w.chooseFolder();
    w.scan = { ...scan, preflight: { ok: false, rows: [] }, trackCount: 0 };
    expect(w.canContinue).toBe(false);
    w.step = 3;
    w.setName('taken');
    await w.checkName();
    expect(w.canContinue).toBe(false);
    w.reserve = { available: true, visibility: 'community', trainingId: 't', version: 3 };
    w.rights = w.publicUpload = true;
    w.scan = scan;
    w.step = 5;
    expect(await w.launch(async () => ({ ok: false, error: '' }))).toBe(false);
    expect(w.error).toBe('The training could not start.');
    expect(w.startInput().version).toBe(3);
  });
});
