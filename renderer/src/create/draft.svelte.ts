// The Create form: one long-lived draft for the whole page. It is fitted to
// the selected engine after each engine info load, filled from an earlier
// take on remix, and turned into the generation request. Only what the user
// set travels; an absent key means the engine's default. Page thread only.

export type AdvancedValue = boolean | number | string;

export interface ProfileRange { default: number; min: number; max: number }
export interface EngineProfile {
  id: string;
  name: string;
  kind: string;
  synthModel: string;
  steps: ProfileRange;
  guidance: ProfileRange;
  shift: number;
  solver: string;
  fixedRecipe?: boolean;
}
export interface EngineRuntime {
  lmModels: string[];
  synthModels: string[];
  adapters: string[];
  solvers: string[];
  defaultLmModel: string;
  defaultSynthModel: string;
}
export interface AdvancedControl {
  id: string;
  kind: 'boolean' | 'enum' | 'integer' | 'number';
  label: string;
  help?: string;
  default: AdvancedValue;
  values?: string[];
  min?: number;
  max?: number;
  step?: number;
}
export interface EngineCapabilities {
  lyrics: 'none' | 'plain' | 'ace-structured' | string;
  autoLyrics: boolean;
  styles: boolean;
  seed: boolean;
  commonControls: string[];
  advancedControls: AdvancedControl[];
  duration?: { minSec: number; maxSec: number };
  nativeTuning: boolean;
}
export interface EngineInfo {
  id: string | null;
  running: boolean;
  startsOnDemand?: boolean;
  runtimeError?: string;
  computeNotice?: string;
  profiles: EngineProfile[];
  runtime?: EngineRuntime;
  capabilities?: EngineCapabilities;
}

export interface GenerateConfig {
  negativePrompt?: string;
  autoLyrics?: boolean;
  bpm?: number;
  keyscale?: string;
  steps?: number;
  guidance?: number;
  lmModel?: string;
  synthModel?: string;
  timeSignature?: string;
  shift?: number;
  solver?: string;
  adapter?: string;
  adapterScale?: number;
  rewritePrompt?: boolean;
  lmSeed?: number;
  advanced?: Record<string, AdvancedValue>;
  [key: string]: unknown;
}
export interface GenerateRequest {
  prompt: string;
  durationSec?: number | null;
  preset?: string;
  seed?: number;
  lyrics?: string;
  config?: GenerateConfig;
}

export type BuildResult = { ok: true; request: GenerateRequest } | { ok: false; error: string };

const SEED_REASON = 'must be a whole number from 0 to 4294967295.';
const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** A seed as typed: blank is no seed; otherwise a whole number in the unsigned 32-bit range. */
export function optionalSeed(text: string): { ok: true; seed: number | undefined } | { ok: false; reason: string } {
  const t = (text ?? '').trim();
  if (t === '') return { ok: true, seed: undefined };
  const n = Number(t);
  if (!Number.isInteger(n) || n < 0 || n > 4294967295) return { ok: false, reason: SEED_REASON };
  return { ok: true, seed: n };
}

export function acceptsValue(control: AdvancedControl, value: unknown): boolean {
  switch (control.kind) {
    case 'boolean':
      return typeof value === 'boolean';
    case 'enum':
      return typeof value === 'string' && (control.values ?? []).includes(value);
    case 'integer':
    case 'number':
      if (!isNum(value) || !isNum(control.min) || !isNum(control.max)) return false;
      if (value < control.min || value > control.max) return false;
      return control.kind === 'number' || Number.isInteger(value);
    default:
      return false;
  }
}

export function reconcileAdvanced(values: Record<string, unknown>, capabilities: EngineCapabilities | null | undefined): Record<string, AdvancedValue> {
  const out: Record<string, AdvancedValue> = {};
  for (const c of capabilities?.advancedControls ?? []) {
    const v = values?.[c.id];
    out[c.id] = v !== undefined && acceptsValue(c, v) ? (v as AdvancedValue) : c.default;
  }
  return out;
}

export function changedAdvanced(values: Record<string, unknown>, capabilities: EngineCapabilities | null | undefined): Record<string, AdvancedValue> | undefined {
  const out: Record<string, AdvancedValue> = {};
  let any = false;
  for (const c of capabilities?.advancedControls ?? []) {
    const v = values?.[c.id];
    if (v === undefined || v === null || v === c.default || !acceptsValue(c, v)) continue;
    out[c.id] = v as AdvancedValue;
    any = true;
  }
  return any ? out : undefined;
}

export function keepConfigKey(key: string, capabilities: EngineCapabilities): boolean {
  if (key === 'advanced') return !capabilities.nativeTuning;
  if (!capabilities.nativeTuning && !(capabilities.commonControls ?? []).includes(key)) return false;
  if (key === 'adapter' || key === 'adapterScale') return capabilities.styles === true;
  if (key === 'autoLyrics') return capabilities.autoLyrics === true;
  return true;
}

export function fitConfig(config: GenerateConfig | undefined, capabilities: EngineCapabilities | null | undefined): GenerateConfig | undefined {
  if (!config || !capabilities) return config;
  const out: GenerateConfig = {};
  for (const [k, v] of Object.entries(config)) if (keepConfigKey(k, capabilities)) out[k] = v;
  return Object.keys(out).length ? out : undefined;
}

export interface DraftEngineValues {
  presetId: string;
  steps: number | null;
  guidance: number | null;
  shift: number | null;
  solver: string;
  lmModel: string;
  synthModel: string;
  adapter: string;
  adapterScale: number | null;
}

export function reconcileDraftEngine(info: EngineInfo, current: DraftEngineValues): DraftEngineValues {
  const next = { ...current };
  const profiles = info.profiles ?? [];
  let profile = profiles.find((p) => p.id === current.presetId);
  const changed = !profile;
  if (!profile && profiles.length) {
    const kind = current.steps != null && current.steps !== 8 ? 'expert' : 'validated';
    profile = profiles.find((p) => p.kind === kind) ?? profiles[0];
  }
  if (profile) {
    next.presetId = profile.id;
    if (changed || current.steps == null) next.steps = profile.steps.default;
    if (changed || current.guidance == null) next.guidance = profile.guidance.default;
    if (changed || current.shift == null) next.shift = profile.shift;
    if (changed || current.solver === '') next.solver = profile.solver;
  }
  const rt = info.runtime;
  next.lmModel = rt && rt.lmModels.includes(current.lmModel) ? current.lmModel : (rt?.defaultLmModel ?? '');
  next.synthModel = profile ? profile.synthModel : (rt?.defaultSynthModel ?? '');
  const keepStyle = !!rt && current.adapter !== '' && rt.adapters.includes(current.adapter);
  next.adapter = keepStyle ? current.adapter : '';
  next.adapterScale = keepStyle ? current.adapterScale : null;
  return next;
}

const num = (v: unknown): number | null => (isNum(v) ? v : null);

export class Steering {
  vocals = $state<'instrumental' | 'lyrics' | 'auto'>('instrumental');
  lyricsText = $state('');
  negative = $state('');
  bpm = $state<number | null>(null);
  keyscale = $state('');
  steps = $state<number | null>(null);
  guidance = $state<number | null>(null);
  lmModel = $state('');
  synthModel = $state('');
  timeSignature = $state('');
  shift = $state<number | null>(null);
  solver = $state('');
  adapter = $state('');
  adapterScale = $state<number | null>(null);
  lmSeedText = $state('');
  rewritePrompt = $state(true);
  advancedOpen = $state(false);
  advanced = $state<Record<string, AdvancedValue>>({});

  applyRemix(request: GenerateRequest): void {
    if (typeof request.lyrics === 'string' && request.lyrics !== '') {
      this.vocals = 'lyrics';
      this.lyricsText = request.lyrics;
    }
    const c = request.config;
    if (!c) return;
    let open = false;
    if (c.autoLyrics === true && !(typeof request.lyrics === 'string' && request.lyrics !== '')) this.vocals = 'auto';
    if (typeof c.negativePrompt === 'string' && c.negativePrompt !== '') this.negative = c.negativePrompt;
    for (const k of ['bpm', 'steps', 'guidance', 'shift', 'adapterScale'] as const) {
      if (isNum(c[k])) {
        this[k] = c[k] as number;
        open = true;
      }
    }
    for (const k of ['keyscale', 'lmModel', 'synthModel', 'timeSignature', 'solver', 'adapter'] as const) {
      if (typeof c[k] === 'string' && c[k] !== '') {
        this[k] = c[k] as string;
        open = true;
      }
    }
    if (isNum(c.lmSeed)) {
      this.lmSeedText = String(c.lmSeed);
      open = true;
    }
    if (c.rewritePrompt === false) {
      this.rewritePrompt = false;
      open = true;
    }
    if (c.advanced && typeof c.advanced === 'object') {
      this.advanced = { ...c.advanced };
      if (Object.keys(c.advanced).length) open = true;
    }
    this.advancedOpen = open;
  }

  requestLyrics(): string | undefined {
    return this.vocals === 'lyrics' && this.lyricsText.trim() !== '' ? this.lyricsText : undefined;
  }

  buildConfig(): GenerateConfig | undefined {
    const c: GenerateConfig = {};
    const neg = this.negative.trim();
    if (neg) c.negativePrompt = neg;
    if (this.vocals === 'auto') c.autoLyrics = true;
    if (isNum(this.bpm) && this.bpm > 0) c.bpm = this.bpm;
    const key = this.keyscale.trim();
    if (key) c.keyscale = key;
    if (isNum(this.steps) && this.steps > 0) c.steps = this.steps;
    if (isNum(this.guidance) && this.guidance > 0) c.guidance = this.guidance;
    if (this.lmModel) c.lmModel = this.lmModel;
    if (this.synthModel) c.synthModel = this.synthModel;
    const ts = this.timeSignature.trim();
    if (ts) c.timeSignature = ts;
    if (isNum(this.shift) && this.shift >= 0) c.shift = this.shift;
    if (this.solver) c.solver = this.solver;
    if (this.adapter) {
      c.adapter = this.adapter;
      if (isNum(this.adapterScale)) c.adapterScale = this.adapterScale;
    }
    if (!this.rewritePrompt) c.rewritePrompt = false;
    return Object.keys(c).length ? c : undefined;
  }
}

export class CreateDraft {
  prompt = $state('');
  presetId = $state('');
  seedText = $state('');
  lengthSec = $state<number | null>(30);
  steering = $state(new Steering());
  capabilities = $state<EngineCapabilities | null>(null);

  ensureEngineInfo(info: EngineInfo): void {
    const s = this.steering;
    const next = reconcileDraftEngine(info, {
      presetId: this.presetId, steps: num(s.steps), guidance: num(s.guidance), shift: num(s.shift), solver: s.solver,
      lmModel: s.lmModel, synthModel: s.synthModel, adapter: s.adapter, adapterScale: num(s.adapterScale),
    });
    this.presetId = next.presetId;
    s.steps = next.steps;
    s.guidance = next.guidance;
    s.shift = next.shift;
    s.solver = next.solver;
    s.lmModel = next.lmModel;
    s.synthModel = next.synthModel;
    s.adapter = next.adapter;
    s.adapterScale = next.adapterScale;
    this.capabilities = info.capabilities ?? null;
    s.advanced = reconcileAdvanced(s.advanced, this.capabilities);
    const d = this.capabilities?.duration;
    if (d) this.lengthSec = isNum(this.lengthSec) ? Math.min(d.maxSec, Math.max(d.minSec, this.lengthSec)) : d.minSec;
  }

  selectProfile(profile: EngineProfile): void {
    this.presetId = profile.id;
    this.steering.steps = profile.steps.default;
    this.steering.guidance = profile.guidance.default;
    this.steering.shift = profile.shift;
    this.steering.solver = profile.solver;
    this.steering.synthModel = profile.synthModel;
  }

  applyRemix(request: GenerateRequest): void {
    this.prompt = request.prompt ?? '';
    this.presetId = request.preset ?? '';
    this.seedText = isNum(request.seed) ? String(request.seed) : '';
    this.lengthSec = isNum(request.durationSec) ? request.durationSec : null;
    const s = new Steering();
    s.applyRemix(request);
    this.steering = s;
  }

  buildRequest(): BuildResult {
    const prompt = this.prompt.trim();
    if (!prompt) return { ok: false, error: 'Enter a prompt first.' };
    const seed = optionalSeed(this.seedText);
    if (!seed.ok) return { ok: false, error: 'Synthesis seed ' + seed.reason };
    const lmSeed = optionalSeed(this.steering.lmSeedText);
    if (!lmSeed.ok) return { ok: false, error: 'LM seed ' + lmSeed.reason };
    const caps = this.capabilities;
    let config = this.steering.buildConfig();
    if (lmSeed.seed !== undefined && caps?.nativeTuning !== false) config = { ...(config ?? {}), lmSeed: lmSeed.seed };
    const adv = changedAdvanced(this.steering.advanced, caps);
    if (adv) config = { ...(config ?? {}), advanced: adv };
    config = fitConfig(config, caps);
    const lyrics = caps?.lyrics === 'none' ? undefined : this.steering.requestLyrics();
    const request: GenerateRequest = { prompt, durationSec: this.lengthSec, preset: this.presetId };
    if (seed.seed !== undefined && caps?.seed !== false) request.seed = seed.seed;
    if (lyrics !== undefined) request.lyrics = lyrics;
    if (config && Object.keys(config).length) request.config = config;
    return { ok: true, request };
  }
}

/** The page's one Create form. */
export const createDraft = new CreateDraft();
