import { describe, expect, it } from 'vitest';
import {
  AssistFlow,
  estimateUsd,
  ideaMessages,
  lyricsMessages,
  merged,
  priceLabel,
  type AssistBridge,
  type AssistRequest,
} from '../src/create/assist.svelte';

const LYRICS_SYSTEM_END = 'Write the lyrics in English.';

describe('messages', () => {
  it.each([
    ['', 2],
    ['bittersweet', 3],
  ])('mood %j gives %i user lines', (mood, n) => {
    const [, user] = lyricsMessages({ topic: 'rain', mood, language: 'English', structure: 'short' });
    expect(user.content.split('\n')).toHaveLength(n);
    if (mood) expect(user.content.split('\n')[1]).toBe('Mood: bittersweet');
  });

  it('an empty language writes English; a given one is named', () => {
    expect(lyricsMessages({ topic: 't', mood: '', language: '', structure: 'short' })[0].content.endsWith(LYRICS_SYSTEM_END)).toBe(true);
    expect(lyricsMessages({ topic: 't', mood: '', language: 'Arabic', structure: 'short' })[0].content.endsWith('Write the lyrics in Arabic.')).toBe(true);
  });

  it.each([
    ['short', '[verse], [chorus], [verse], [chorus]'],
    ['standard', '[verse], [chorus], [verse], [chorus], [bridge], [chorus]'],
    ['full', '[intro], [verse], [pre-chorus], [chorus], [verse], [pre-chorus], [chorus], [bridge], [chorus], [outro]'],
    ['epic', '[verse], [chorus], [verse], [chorus], [bridge], [chorus]'],
    ['toString', '[verse], [chorus], [verse], [chorus], [bridge], [chorus]'],
  ])('structure %j plans %s', (structure, plan) => {
    expect(lyricsMessages({ topic: 'rain', mood: '', language: '', structure })[1].content).toBe(`Topic: rain\nSections, in order: ${plan}`);
  });

  it('a song idea names its starting point or asks for something fresh', () => {
    expect(ideaMessages({ seed: '' })[1]).toEqual({ role: 'user', content: 'Suggest something fresh and specific.' });
    expect(ideaMessages({ seed: 'rainy night' })[1].content).toBe('Starting point: rainy night');
    expect(ideaMessages({ seed: '' })[0].content).toMatch(/^You suggest a style prompt for a music generator\. .* no numbering\.$/);
  });
});

const idea = (seed = ''): AssistRequest => ({ provider: 'openrouter', model: 'm', task: 'song-ideas', brief: { seed } });
const lyrics = (topic = 'rain'): AssistRequest => ({
  provider: 'openrouter',
  model: 'm',
  task: 'lyrics-assistance',
  brief: { topic, mood: '', language: '', structure: 'standard' },
});
const chars = (r: AssistRequest) =>
  (r.task === 'song-ideas' ? ideaMessages(r.brief) : lyricsMessages(r.brief)).reduce((n, m) => n + m.content.length, 0);

describe('price', () => {
  it('counts UTF-16 code units, rounds up, adds 16, and the reply size', () => {
    const r = idea('🎸 night');
    const input = Math.ceil(chars(r) / 4) + 16;
    expect(estimateUsd({ id: 'm', name: 'm', inputPerMillion: 2, outputPerMillion: 10 }, r)).toBeCloseTo((input * 2 + 200 * 10) / 1e6, 12);
    expect('🎸'.length).toBe(2);
  });

  it('an output price alone estimates from the output tokens; no prices give none', () => {
    expect(estimateUsd({ id: 'm', name: 'm', outputPerMillion: 5 }, lyrics())).toBeCloseTo((1200 * 5) / 1e6, 12);
    expect(estimateUsd({ id: 'm', name: 'm' }, lyrics())).toBeNull();
    expect(estimateUsd({ id: 'm', name: 'm', inputPerMillion: null, outputPerMillion: null }, lyrics())).toBeNull();
  });

  it.each([
    ['local', null, 'None; runs on this computer'],
    ['openrouter', null, null],
    ['openrouter', { id: 'm', name: 'm', free: true, inputPerMillion: 3, outputPerMillion: 3 }, 'Free model (as reported by OpenRouter)'],
    ['openrouter', { id: 'm', name: 'm', outputPerMillion: 5 }, 'Estimated up to $0.0010 for this request (OpenRouter-reported prices)'],
    ['openrouter', { id: 'm', name: 'm' }, 'Price not reported by OpenRouter'],
    ['openrouter', { id: 'm', name: 'm', inputPerMillion: 0.01, outputPerMillion: 0.01 }, 'Estimated under $0.0001 for this request (OpenRouter-reported prices)'],
    ['openrouter', { id: 'm', name: 'm', inputPerMillion: 0, outputPerMillion: 1.23456 }, 'Estimated up to $0.0002 for this request (OpenRouter-reported prices)'],
  ])('provider %j model %j: %j', (provider, model, label) => {
    expect(priceLabel(provider as string, model, idea())).toBe(label);
  });
});

describe('merged', () => {
  it.each([
    ['song-ideas', '  dark techno  ', ' 128 bpm, acid ', 'append', 'dark techno, 128 bpm, acid'],
    ['song-ideas', 'dark techno', '128 bpm', 'replace', '128 bpm'],
    ['song-ideas', '   ', ' 128 bpm ', 'append', '128 bpm'],
    ['lyrics-assistance', '[verse]\nold\n\n', '\n[chorus]\nnew\n', 'append', '[verse]\nold\n\n[chorus]\nnew'],
    ['lyrics-assistance', '[verse]\nold', '[chorus]\nnew', 'replace', '[chorus]\nnew'],
    ['lyrics-assistance', '', '[chorus]\nnew', 'append', '[chorus]\nnew'],
  ] as const)('%s: %j + %j (%s)', (task, current, text, mode, want) => {
    expect(merged(task, current, text, mode)).toBe(want);
  });
});

type Answer = { ok: true; data: unknown } | { ok: false; error: string };
function scripted(options: Answer) {
  const calls: string[] = [];
  let release: (a: Answer) => void = () => {};
  const bridge: AssistBridge = {
    options: async (t) => (calls.push(`options ${t}`), options),
    generate: (r) => {
      calls.push(`generate ${r.provider} ${r.model}`);
      return new Promise((res) => (release = res));
    },
    cancel: async (t) => (calls.push(`cancel ${t}`), { ok: true, data: null }),
  };
  return { bridge, calls, answer: (a: Answer) => release(a) };
}
const tick = () => new Promise((r) => setTimeout(r, 0));
const PROVIDERS = [
  { id: 'openrouter', name: 'OpenRouter', available: false, reason: 'Add an OpenRouter key in Settings.', defaultModel: null, models: [] },
  {
    id: 'local',
    name: 'Local model',
    available: true,
    defaultModel: 'qwen2',
    models: [
      { id: 'llama3', name: 'llama3' },
      { id: 'qwen2', name: 'qwen2' },
    ],
  },
];

describe('AssistFlow', () => {
  it('loads the first available provider and its default model', async () => {
    const s = scripted({ ok: true, data: { providers: PROVIDERS } });
    const flow = new AssistFlow('song-ideas', s.bridge);
    await flow.load();
    expect([flow.providerId, flow.modelId, flow.ready]).toEqual(['local', 'qwen2', true]);
    flow.selectProvider('openrouter');
    expect([flow.providerId, flow.modelId, flow.ready]).toEqual(['openrouter', '', false]);
  });

  it('without an available provider chooses the first, which is not ready', async () => {
    const s = scripted({ ok: true, data: { providers: [PROVIDERS[0], { ...PROVIDERS[1], available: false }] } });
    const flow = new AssistFlow('song-ideas', s.bridge);
    await flow.load();
    expect([flow.providerId, flow.provider?.reason, flow.ready]).toEqual(['openrouter', 'Add an OpenRouter key in Settings.', false]);
  });

  it('an options failure keeps its text and offers nothing', async () => {
    const s = scripted({ ok: false, error: 'could not read cloud-providers.json' });
    const flow = new AssistFlow('song-ideas', s.bridge);
    await flow.load();
    expect([flow.error, flow.options, flow.ready]).toEqual(['could not read cloud-providers.json', null, false]);
  });

  it('lyrics need a topic; review, back, send and the preview', async () => {
    const s = scripted({ ok: true, data: { providers: PROVIDERS } });
    const flow = new AssistFlow('lyrics-assistance', s.bridge);
    await flow.load();
    flow.review();
    expect(flow.step).toBe('brief');
    flow.topic = '  rain  ';
    flow.review();
    expect(flow.step).toBe('confirm');
    expect(flow.request).toEqual({
      provider: 'local',
      model: 'qwen2',
      task: 'lyrics-assistance',
      brief: { topic: 'rain', mood: '', language: 'English', structure: 'standard' },
    });
    flow.back();
    expect(flow.step).toBe('brief');
    flow.review();
    const sent = flow.send();
    expect(flow.step).toBe('running');
    void flow.send();
    expect(s.calls.filter((c) => c.startsWith('generate'))).toHaveLength(1);
    s.answer({ ok: true, data: { status: 'done', text: '[verse]\nrain', provider: 'local', model: 'qwen2', truncated: true } });
    await sent;
    expect([flow.step, flow.preview, flow.truncated]).toEqual(['preview', '[verse]\nrain', true]);
    flow.tryAgain();
    expect(flow.step).toBe('confirm');
  });

  it('a generate failure goes back to confirm with its text', async () => {
    const s = scripted({ ok: true, data: { providers: PROVIDERS } });
    const flow = new AssistFlow('song-ideas', s.bridge);
    await flow.load();
    flow.review();
    const sent = flow.send();
    s.answer({ ok: false, error: 'The model sent a reply Vorel could not read. Try another model.' });
    await sent;
    expect([flow.step, flow.error]).toEqual(['confirm', 'The model sent a reply Vorel could not read. Try another model.']);
  });

  it.each([
    ['a cancelled outcome', { ok: true, data: { status: 'cancelled' } }],
    ['a success after cancelling', { ok: true, data: { status: 'done', text: 'late', provider: 'local', model: 'qwen2', truncated: false } }],
    ['a failure after cancelling', { ok: false, error: 'gone' }],
  ] as const)('cancel: %s is dropped back to confirm', async (_what, answer) => {
    const s = scripted({ ok: true, data: { providers: PROVIDERS } });
    const flow = new AssistFlow('song-ideas', s.bridge);
    await flow.load();
    flow.review();
    const sent = flow.send();
    flow.cancel();
    await tick();
    expect(s.calls).toContain('cancel song-ideas');
    s.answer(answer as Answer);
    await sent;
    expect([flow.step, flow.preview, flow.error]).toEqual(['confirm', '', null]);
  });

  it('cancel does nothing unless running', async () => {
    const s = scripted({ ok: true, data: { providers: PROVIDERS } });
    const flow = new AssistFlow('song-ideas', s.bridge);
    await flow.load();
    flow.cancel();
    await tick();
    expect(s.calls).not.toContain('cancel song-ideas');
  });

  it('the flow\'s estimate is estimateUsd of its request', async () => {
    const priced = [{ id: 'openrouter', name: 'OpenRouter', available: true, defaultModel: 'p', models: [{ id: 'p', name: 'P', inputPerMillion: 1000, outputPerMillion: 2000 }] }];
    const s = scripted({ ok: true, data: { providers: priced } });
    const flow = new AssistFlow('song-ideas', s.bridge);
    await flow.load();
    flow.seed = 'neon rain';
    const usd = estimateUsd(priced[0].models[0], flow.request!)!;
    expect(flow.priceLabel).toBe(`Estimated up to $${usd.toFixed(4)} for this request (OpenRouter-reported prices)`);
  });
});
