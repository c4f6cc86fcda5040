// Text assist in Create: the two chat messages the Core sends (built here
// only to estimate a price), the cost line, the insertion rule and the state
// of one assist dialog (`AssistFlow`). The flow talks to the Core through an
// injected bridge part so it is tested with a scripted one. One flow per open
// dialog, on the page's event loop.

export type AssistTask = 'song-ideas' | 'lyrics-assistance';
export type AssistStep = 'brief' | 'confirm' | 'running' | 'preview';

export const LYRICS_STRUCTURES = {
  short: { label: 'Short (verse, chorus)', tags: ['verse', 'chorus', 'verse', 'chorus'] },
  standard: { label: 'Standard (verse, chorus, bridge)', tags: ['verse', 'chorus', 'verse', 'chorus', 'bridge', 'chorus'] },
  full: {
    label: 'Full (intro to outro)',
    tags: ['intro', 'verse', 'pre-chorus', 'chorus', 'verse', 'pre-chorus', 'chorus', 'bridge', 'chorus', 'outro'],
  },
} as const;
export type LyricsStructure = keyof typeof LYRICS_STRUCTURES;

export const BRIEF_LIMITS = { topic: 400, mood: 80, language: 40, seed: 300 } as const;
export const MAX_TOKENS: Record<AssistTask, number> = { 'lyrics-assistance': 1200, 'song-ideas': 200 };

export const OPENROUTER_ROUTING = 'This model only; provider fallback off; no prompt retention';
export const OPENROUTER_DISCLOSURE =
  'OpenRouter may route a request across model providers. Vorel requests use only the selected model with provider fallback disabled, and ask OpenRouter to skip providers that retain prompts. The model and routing policy are shown before each submission.';
export const LOCAL_DISCLOSURE =
  'Runs on this computer. Your brief goes only to the model server on the loopback address and port set in Settings, Local model. No cost and no cloud service.';

export type ChatMessage = { role: 'system' | 'user'; content: string };

export function lyricsMessages(brief: { topic: string; mood: string; language: string; structure: string }): ChatMessage[] {
  const system =
    'You write song lyrics for a music generator. Reply with the lyrics only: no title, no commentary, no markdown, no code fences. ' +
    'Start every section with its tag alone on a line, using only these tags: [intro], [verse], [pre-chorus], [chorus], [bridge], [outro]. ' +
    'Keep lines short, rhythmic and singable, four to eight lines per section. Write the lyrics in ' +
    (brief.language === '' ? 'English' : brief.language) +
    '.';
  const plan = Object.hasOwn(LYRICS_STRUCTURES, brief.structure)
    ? LYRICS_STRUCTURES[brief.structure as LyricsStructure].tags
    : LYRICS_STRUCTURES.standard.tags;
  const lines = [`Topic: ${brief.topic}`];
  if (brief.mood !== '') lines.push(`Mood: ${brief.mood}`);
  lines.push('Sections, in order: ' + plan.map((t) => `[${t}]`).join(', '));
  return [
    { role: 'system', content: system },
    { role: 'user', content: lines.join('\n') },
  ];
}

export function ideaMessages(brief: { seed: string }): ChatMessage[] {
  return [
    {
      role: 'system',
      content:
        'You suggest a style prompt for a music generator. Reply with exactly one line of 6 to 14 comma-separated lowercase descriptors: ' +
        'genre, subgenre, key instruments, tempo in bpm, mood, vocal type or instrumental, production character. ' +
        'No sentences, no explanation, no quotes, no numbering.',
    },
    { role: 'user', content: brief.seed !== '' ? `Starting point: ${brief.seed}` : 'Suggest something fresh and specific.' },
  ];
}

export type AssistModelOption = { id: string; name: string; inputPerMillion?: number | null; outputPerMillion?: number | null; free?: boolean };
export type AssistProviderOption = {
  id: string;
  name: string;
  available: boolean;
  reason?: string | null;
  defaultModel?: string | null;
  models: AssistModelOption[];
};
export type AssistOptions = { providers: AssistProviderOption[]; running?: boolean };

export type AssistRequest =
  | { provider: string; model: string; task: 'song-ideas'; brief: { seed: string } }
  | { provider: string; model: string; task: 'lyrics-assistance'; brief: { topic: string; mood: string; language: string; structure: string } };

export function messagesOf(request: AssistRequest): ChatMessage[] {
  return request.task === 'song-ideas' ? ideaMessages(request.brief) : lyricsMessages(request.brief);
}

/** Dollars for one request at the model's reported prices; null without prices. Lengths in UTF-16 code units. */
export function estimateUsd(model: AssistModelOption, request: AssistRequest): number | null {
  const input = model.inputPerMillion;
  const output = model.outputPerMillion;
  if (input == null && output == null) return null;
  const chars = messagesOf(request).reduce((n, m) => n + m.content.length, 0);
  const inputTokens = Math.ceil(chars / 4) + 16;
  const outputTokens = MAX_TOKENS[request.task];
  return (inputTokens * (input ?? 0) + outputTokens * (output ?? 0)) / 1_000_000;
}

/** The confirmation's cost line; null when there is nothing to say. */
export function priceLabel(providerId: string, model: AssistModelOption | null, request: AssistRequest | null): string | null {
  if (providerId === 'local') return 'None; runs on this computer';
  if (!model) return null;
  if (model.free) return 'Free model (as reported by OpenRouter)';
  const usd = request ? estimateUsd(model, request) : null;
  if (usd === null) return 'Price not reported by OpenRouter';
  const amount = usd < 0.0001 ? 'under $0.0001' : `up to $${usd.toFixed(4)}`;
  return `Estimated ${amount} for this request (OpenRouter-reported prices)`;
}

/** The field's text after inserting the preview. */
export function merged(task: AssistTask, current: string, text: string, mode: 'append' | 'replace'): string {
  const next = text.trim();
  if (mode === 'replace' || current.trim() === '') return next;
  return task === 'song-ideas' ? `${current.trim()}, ${next}` : `${current.trim()}\n\n${next}`;
}

type Result<T> = { ok: true; data: T } | { ok: false; error: string };
/** The part of the bridge the flow uses. */
export type AssistBridge = {
  options(task: AssistTask): Promise<Result<unknown>>;
  generate(request: AssistRequest): Promise<Result<unknown>>;
  cancel(task: AssistTask): Promise<Result<unknown>>;
};

type Outcome = { status: 'done'; text: string; provider: string; model: string; truncated: boolean } | { status: 'cancelled' };

export class AssistFlow {
  step = $state<AssistStep>('brief');
  options = $state<AssistOptions | null>(null);
  providerId = $state('');
  modelId = $state('');
  topic = $state('');
  mood = $state('');
  language = $state('English');
  structure = $state<string>('standard');
  seed = $state('');
  preview = $state('');
  truncated = $state(false);
  error = $state<string | null>(null);
  run = $state(0);
  cancelledRun = $state(-1);

  constructor(
    readonly task: AssistTask,
    private readonly bridge: AssistBridge,
  ) {}

  get provider(): AssistProviderOption | null {
    return this.options?.providers.find((p) => p.id === this.providerId) ?? null;
  }

  get model(): AssistModelOption | null {
    return this.provider?.models.find((m) => m.id === this.modelId) ?? null;
  }

  get ready(): boolean {
    return (this.task === 'song-ideas' || this.topic.trim() !== '') && this.provider?.available === true && this.model !== null;
  }

  get request(): AssistRequest | null {
    if (!this.provider || !this.model) return null;
    const base = { provider: this.providerId, model: this.modelId };
    if (this.task === 'song-ideas') return { ...base, task: 'song-ideas', brief: { seed: this.seed.trim() } };
    return {
      ...base,
      task: 'lyrics-assistance',
      brief: { topic: this.topic.trim(), mood: this.mood.trim(), language: this.language.trim(), structure: this.structure },
    };
  }

  get priceLabel(): string | null {
    return priceLabel(this.providerId, this.model, this.request);
  }

  async load(): Promise<void> {
    const r = await this.bridge.options(this.task);
    if (!r.ok) {
      this.error = r.error;
      return;
    }
    const data = r.data as AssistOptions | null;
    this.options = { ...data, providers: Array.isArray(data?.providers) ? data.providers : [] };
    if (this.provider?.available !== true) {
      const list = this.options.providers;
      this.providerId = (list.find((p) => p.available) ?? list[0])?.id ?? '';
      this.modelId = '';
    }
    this.pickDefaultModel();
  }

  private pickDefaultModel() {
    const p = this.provider;
    if (!p || p.models.some((m) => m.id === this.modelId)) return;
    const fallback = p.models.find((m) => m.id === p.defaultModel) ? p.defaultModel : p.models[0]?.id;
    this.modelId = fallback ?? '';
  }

  selectProvider(id: string) {
    this.providerId = id;
    this.modelId = '';
    this.pickDefaultModel();
  }

  review() {
    if (!this.ready) return;
    this.error = null;
    this.step = 'confirm';
  }

  back() {
    this.error = null;
    this.step = 'brief';
  }

  async send(): Promise<void> {
    const request = this.request;
    if (!request || this.step === 'running') return;
    this.error = null;
    const mine = ++this.run;
    this.step = 'running';
    const r = await this.bridge.generate(request);
    if (this.cancelledRun === mine) {
      // The user cancelled this very send: its answer, even a success, is dropped.
      if (this.run === mine) this.step = 'confirm';
      return;
    }
    if (this.run !== mine) return;
    if (!r.ok) {
      this.error = r.error;
      this.step = 'confirm';
      return;
    }
    const out = r.data as Outcome;
    if (!out || out.status !== 'done') {
      this.step = 'confirm';
      return;
    }
    this.preview = out.text;
    this.truncated = out.truncated === true;
    this.step = 'preview';
  }

  cancel() {
    if (this.step !== 'running') return;
    this.cancelledRun = this.run;
    void this.bridge.cancel(this.task);
  }

  tryAgain() {
    this.step = 'confirm';
  }
}
