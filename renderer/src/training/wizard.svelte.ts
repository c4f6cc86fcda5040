// The new-training wizard's state and rules: the five steps and what lets
// each go on, the name reservation that any edit of the name or categories
// drops, the advanced overrides with their bounds, the tier preview from the
// scan's video memory, and the start input. One per open wizard; page thread.
import type { PreflightReport } from './training.svelte';

export interface FolderScan {
  folderToken: string;
  folderName: string;
  trackCount: number;
  totalDurationSec: number;
  skipped: { name: string; reason: string }[];
  preflight: PreflightReport;
  vramTotalMb?: number | null;
}
export interface NameReservation {
  available: boolean;
  visibility: 'community' | 'private' | string;
  trainingId?: string | null;
  version?: number | null;
  message?: string | null;
}
export interface AdvancedOverrides {
  rank?: number;
  epochs?: number;
  batchSize?: number;
  gradientAccumulation?: number;
  optimizer?: 'adamw' | 'adafactor';
  precision?: 'bf16' | 'fp16' | 'fp32';
  gradientCheckpointing?: boolean;
  offloadEncoder?: boolean;
}
export type NumberSetting = 'rank' | 'epochs' | 'batchSize' | 'gradientAccumulation';

export const TRAINING_SETTING_BOUNDS: Record<NumberSetting, { min: number; max: number }> = {
  rank: { min: 1, max: 256 },
  epochs: { min: 1, max: 5000 },
  batchSize: { min: 1, max: 8 },
  gradientAccumulation: { min: 1, max: 64 },
};

export interface TierPreview { tier: string; label: string; rank: number; optimizer: 'adamw' | 'adafactor'; offloadEncoder: boolean }

export function resolveTierPreview(vramTotalMb: unknown): TierPreview {
  const mb = typeof vramTotalMb === 'number' && Number.isFinite(vramTotalMb) && vramTotalMb > 0 ? vramTotalMb : 0;
  if (mb < 10240) return { tier: '8gb', label: '8 GB', rank: 16, optimizer: 'adafactor', offloadEncoder: true };
  if (mb < 16384) return { tier: '12gb', label: '12 GB', rank: 32, optimizer: 'adamw', offloadEncoder: true };
  if (mb < 24576) return { tier: '16gb', label: '16 GB', rank: 64, optimizer: 'adamw', offloadEncoder: false };
  return { tier: '24gb', label: '24 GB+', rank: 128, optimizer: 'adamw', offloadEncoder: false };
}

/** One number field's input applied to the overrides: blank is Auto, text that is no number is ignored. */
export function applyNumberInput(overrides: AdvancedOverrides, key: NumberSetting, text: string): AdvancedOverrides {
  const next = { ...overrides };
  const t = (text ?? '').trim();
  if (t === '') {
    delete next[key];
    return next;
  }
  const n = Math.round(Number(t));
  if (!Number.isFinite(n)) return overrides;
  const { min, max } = TRAINING_SETTING_BOUNDS[key];
  next[key] = Math.min(max, Math.max(min, n));
  return next;
}

export const overrideCount = (o: AdvancedOverrides) => Object.values(o).filter((v) => v !== undefined).length;

export function advancedSummary(o: AdvancedOverrides, tier: TierPreview): string {
  const n = overrideCount(o);
  const base = `Auto: ${tier.label} tier — rank ${tier.rank}, ${tier.optimizer}`;
  return n > 0 ? `${base} · ${n} ${n === 1 ? 'override' : 'overrides'}` : base;
}

export const STEP_LABELS = (isPrivate: boolean) => ['Songs', 'Readiness', 'Name', isPrivate ? 'Rights' : 'Sharing', 'Start'];

type Answer = { ok: true; data: unknown } | { ok: false; error: string };
export interface WizardBridge {
  training: {
    visibility(): Promise<Answer>;
    scanFolder(): Promise<Answer>;
    reserveName(name: string, categories: string[]): Promise<Answer>;
  };
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class TrainingWizardModel {
  step = $state(1);
  scan = $state<FolderScan | null>(null);
  scanning = $state(false);
  name = $state('');
  categories = $state<string[]>(['texture']);
  reserve = $state<NameReservation | null>(null);
  reserving = $state(false);
  reserveError = $state<string | null>(null);
  publicUpload = $state(false);
  rights = $state(false);
  advanced = $state<AdvancedOverrides>({});
  launching = $state(false);
  error = $state<string | null>(null);
  visibility = $state<'community' | 'private' | string>('community');

  constructor(private readonly bridge: () => WizardBridge) {}

  get isPrivate() { return this.visibility === 'private'; }
  get tier() { return resolveTierPreview(this.scan?.vramTotalMb); }
  get reserved() { return this.reserve?.available === true; }
  get consent() { return this.rights && (this.isPrivate || this.publicUpload); }
  get canCheck() { return !this.reserving && this.name.trim().length >= 3; }
  /** Whether the current step's Continue is enabled. */
  get canContinue(): boolean {
    switch (this.step) {
      case 1: return this.scan !== null;
      case 2: return this.scan?.preflight?.ok === true;
      case 3: return this.reserved;
      case 4: return this.consent;
      default: return false;
    }
  }
  get canLaunch(): boolean {
    return this.scan !== null && this.scan.preflight?.ok === true && this.reserved && this.consent && !this.launching;
  }

  /** Asks the visibility once; the wizard reads "community" until it answers. */
  async loadVisibility(): Promise<void> {
    try {
      const r = await this.bridge().training.visibility();
      if (r.ok && typeof r.data === 'string') this.visibility = r.data;
    } catch {
      // Stays "community".
    }
  }

  async chooseFolder(): Promise<void> {
    if (this.scanning) return;
    this.scanning = true;
    this.error = null;
    try {
      const r = await this.bridge().training.scanFolder();
      if (!r.ok) this.error = r.error;
      else if (r.data) {
        this.scan = r.data as FolderScan;
        this.step = 2;
      }
    } catch (e) {
      this.error = message(e);
    } finally {
      this.scanning = false;
    }
  }

  setName(text: string) {
    this.name = text;
    this.reserve = null;
  }

  toggleCategory(c: string) {
    this.categories = this.categories.includes(c) ? this.categories.filter((x) => x !== c) : [...this.categories, c];
    this.reserve = null;
  }

  async checkName(): Promise<void> {
    if (!this.canCheck || this.categories.length === 0) return;
    this.reserving = true;
    this.reserveError = null;
    try {
      const r = await this.bridge().training.reserveName(this.name.trim(), [...this.categories]);
      if (r.ok) this.reserve = r.data as NameReservation;
      else this.reserveError = r.error;
    } catch (e) {
      this.reserveError = message(e);
    } finally {
      this.reserving = false;
    }
  }

  next() {
    if (this.canContinue) this.step += 1;
  }
  back() {
    if (this.step > 1) this.step -= 1;
  }

  /** The start input, fields in the Core's order; `advanced` only with an override. */
  startInput() {
    const input: Record<string, unknown> = {
      folderToken: this.scan?.folderToken,
      name: this.name.trim(),
      trainingId: this.reserve?.trainingId,
      version: this.reserve?.version ?? 1,
      categories: [...this.categories],
      publicUploadAcknowledged: this.isPrivate ? false : this.publicUpload,
      rightsAttested: this.rights,
    };
    if (overrideCount(this.advanced) > 0) input.advanced = { ...this.advanced };
    return input;
  }

  /** Starts through `start`; answers whether the training started. */
  async launch(start: (input: unknown) => Promise<Answer>): Promise<boolean> {
    if (!this.canLaunch || !this.reserve?.trainingId) return false;
    this.launching = true;
    this.error = null;
    try {
      const r = await start(this.startInput());
      if (!r.ok) this.error = r.error || 'The training could not start.';
      return r.ok;
    } catch {
      this.error = 'The training could not start.';
      return false;
    } finally {
      this.launching = false;
    }
  }
}
