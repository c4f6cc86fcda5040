// The Cloud providers and Local model panels' rules: the one action runner
// of the cloud panel, the model registry's filter and texts, the task
// defaults' options, the key re-entry target, and the local panel's gating
// and status line. The runner takes its verbs as functions so it is tested
// with a scripted bridge. Page event loop only.

export type CloudTask = 'song-ideas' | 'lyrics-assistance' | 'cover-generation';

export type CloudProvider = {
  id: string;
  name: string;
  enabled: boolean;
  consented: boolean;
  hasKey: boolean;
  keyNeedsReentry: boolean;
  status: string;
  tasks: Partial<Record<CloudTask, boolean>>;
  lastUpdatedAt?: number | null;
};

export type ModelPrice = {
  min?: number | null;
  typical?: number | null;
  max?: number | null;
  inputPerMillion?: number | null;
  outputPerMillion?: number | null;
};

export type CloudModel = {
  provider: string;
  id: string;
  name: string;
  inputModalities: string[];
  outputModalities: string[];
  contextWindow?: number | null;
  maxOutput?: number | null;
  supportedParameters: string[];
  privacyLabel: string;
  free: boolean;
  price?: ModelPrice | null;
};

export type CloudSnapshot = {
  secureStorageAvailable: boolean;
  providers: CloudProvider[];
  models: CloudModel[];
  defaults: Partial<Record<CloudTask, string>>;
};

export const PROVIDER_TASKS: Record<string, CloudTask[]> = {
  openrouter: ['song-ideas', 'lyrics-assistance'],
  imagerouter: ['cover-generation'],
};

export const DISCLOSURES: Record<string, string> = {
  openrouter:
    'OpenRouter may route a request across model providers. Vorel requests use only the selected model with provider fallback disabled, and ask OpenRouter to skip providers that retain prompts. The model and routing policy are shown before each submission.',
  imagerouter:
    'ImageRouter logs prompts and forwards prompts, images, and parameters to an external provider. Its downstream retention may differ. Future cover requests use ephemeral image bytes by default, but the underlying provider may retain an image.',
};

export const TASK_DEFAULTS: readonly { task: CloudTask; label: string; provider: string }[] = [
  { task: 'song-ideas', label: 'Idea model', provider: 'openrouter' },
  { task: 'lyrics-assistance', label: 'Lyrics model', provider: 'openrouter' },
  { task: 'cover-generation', label: 'Cover model', provider: 'imagerouter' },
];

export const SECURE_STORAGE_TEXT =
  'Cloud keys are unavailable because this system’s secure key storage is not available. Vorel will not save a plaintext fallback.';

export const spaced = (id: string) => id.replaceAll('-', ' ');

export function reentryText(p: CloudProvider): string {
  return `Enter your ${p.name} API key again. It was saved by an older version of Vorel and cannot be carried over.`;
}

/** The provider whose key field takes the focus: the first needing re-entry, and only once. */
export function reentryTarget(snapshot: CloudSnapshot | null, alreadyFocused: boolean): string | null {
  if (alreadyFocused || !snapshot) return null;
  return snapshot.providers.find((p) => p.keyNeedsReentry)?.id ?? null;
}

type Result = { ok: true; data: unknown } | { ok: false; error: string };

/** Every cloud action: one at a time as `busy`, the answer replacing the snapshot, or the error shown. */
export class CloudRunner {
  snapshot = $state<CloudSnapshot | null>(null);
  busy = $state<string | null>(null);
  error = $state('');

  async run(name: string, call: () => Promise<Result>): Promise<boolean> {
    this.busy = name;
    this.error = '';
    const r = await call();
    if (r.ok) this.snapshot = r.data as CloudSnapshot;
    else this.error = r.error;
    this.busy = null;
    return r.ok;
  }
}

export type RegistryFilter = {
  search: string;
  provider: 'all' | 'openrouter' | 'imagerouter';
  modality: 'all' | 'text' | 'image';
  capability: 'all' | CloudTask;
  price: 'all' | 'free' | 'paid';
  minContext: number | null;
  maxPrice: number | null;
};

export const NO_FILTER: RegistryFilter = { search: '', provider: 'all', modality: 'all', capability: 'all', price: 'all', minContext: null, maxPrice: null };

/** The price a maximum is compared with: max, else typical, else input per million, else none. */
export function comparablePrice(m: CloudModel): number {
  const p = m.price;
  if (p?.max != null) return p.max;
  if (p?.typical != null) return p.typical;
  if (p?.inputPerMillion != null) return p.inputPerMillion;
  return Infinity;
}

export function passes(m: CloudModel, f: RegistryFilter): boolean {
  if (f.provider !== 'all' && m.provider !== f.provider) return false;
  if (f.capability !== 'all' && !m.outputModalities.includes(f.capability === 'cover-generation' ? 'image' : 'text')) return false;
  if (f.modality !== 'all' && !m.outputModalities.includes(f.modality)) return false;
  if (f.price !== 'all' && m.free !== (f.price === 'free')) return false;
  if (f.minContext && (m.contextWindow ?? 0) < f.minContext) return false;
  if (f.maxPrice && comparablePrice(m) > f.maxPrice) return false;
  const q = f.search.trim().toLowerCase();
  return q === '' || `${m.name} ${m.id}`.toLowerCase().includes(q);
}

const digits = new Intl.NumberFormat('en-US');
const grouped = (n: number) => digits.format(n);

export function modalityText(m: CloudModel): string {
  return `${m.inputModalities.length ? m.inputModalities.join(', ') : 'none'} → ${m.outputModalities.join(', ')}`;
}

export function contextText(m: CloudModel): string {
  const head = m.contextWindow ? `${grouped(m.contextWindow)} context` : 'No context reported';
  return m.maxOutput ? `${head}; ${grouped(m.maxOutput)} max output` : head;
}

export function priceText(m: CloudModel): string {
  const p = m.price;
  if (!p) return 'Price not reported';
  if (p.min != null) {
    const typical = p.typical ?? p.min;
    const max = p.max ?? p.typical ?? p.min;
    return `min $${p.min.toFixed(3)}; typical $${typical.toFixed(3)}; max $${max.toFixed(3)} per image`;
  }
  return `$${(p.inputPerMillion ?? 0).toFixed(2)} input / $${(p.outputPerMillion ?? 0).toFixed(2)} output per M tokens`;
}

/** A task default's options: none, a stored id missing from the cache, then the provider's fitting models. */
export function defaultOptions(snapshot: CloudSnapshot, task: CloudTask, provider: string): { value: string; label: string }[] {
  const out = [{ value: '', label: 'No default selected' }];
  const stored = snapshot.defaults[task];
  if (stored && !snapshot.models.some((m) => m.id === stored)) out.push({ value: stored, label: `${stored} (unavailable)` });
  const want = task === 'cover-generation' ? 'image' : 'text';
  for (const m of snapshot.models) {
    if (m.provider === provider && m.outputModalities.includes(want)) out.push({ value: m.id, label: `${m.name} — ${m.id}` });
  }
  return out;
}

/** `setDefault`'s arguments: no model id for the empty choice. */
export function defaultArgs(task: CloudTask, value: string): [CloudTask] | [CloudTask, string] {
  return value === '' ? [task] : [task, value];
}

/** One registry row's texts, worked out once per snapshot: the name, the id and the facts, one per line. */
export function rowTexts(m: CloudModel) {
  const params = m.supportedParameters.length ? m.supportedParameters.join(', ') : 'No controls reported';
  return {
    key: `${m.provider} ${m.id}`,
    name: m.name,
    id: m.id,
    facts: [modalityText(m), contextText(m), params, m.privacyLabel, `${priceText(m)} — provider-reported estimate`].join('\n'),
  };
}

export function updatedText(p: CloudProvider, locale?: string): string {
  return p.lastUpdatedAt ? `Models updated ${new Date(p.lastUpdatedAt).toLocaleString(locale)}` : 'No cached models';
}

// ---- Local model

export const LOCAL_HOSTS = ['127.0.0.1', 'localhost', '[::1]'] as const;

export type LocalView = { enabled: boolean; host: string; port: number; models: string[]; lastCheckedAt?: number | null };

/** The Port field's text as a number, or null when it is empty or not a number. Whole numbers outside 1–65535 go to the Core as typed. */
export function portValue(text: string | number | null | undefined): number | null {
  if (text === null || text === undefined) return null;
  const s = String(text).trim();
  if (s === '' || !/^-?\d+(\.\d+)?$/.test(s)) return null;
  return Number(s);
}

export function canSave(busy: boolean, view: LocalView | null, host: string, port: number | null): boolean {
  return !busy && port !== null && (!view || view.host !== host || view.port !== port);
}

export function canTest(busy: boolean, view: LocalView | null, host: string, port: number | null): boolean {
  return !busy && !!view && view.enabled && view.host === host && view.port === port;
}

export function localStatus(view: LocalView | null): string {
  const models = view?.models ?? [];
  if (models.length) {
    const list = models.slice(0, 8).join(', ') + (models.length > 8 ? ', ...' : '');
    return `${models.length} ${models.length === 1 ? 'model' : 'models'} available: ${list}`;
  }
  if (view?.lastCheckedAt) return 'No models listed yet.';
  return 'Not tested yet.';
}
