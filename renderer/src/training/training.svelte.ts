// The page's one copy of the Core's training jobs (`training:*` verbs, the
// `training:jobs` and `training:progress` pushes) and the Training view's
// display texts. The store lives as long as the page and subscribes once; a
// push replaces the whole list. Page thread only.

export type JobStatus = 'running' | 'interrupted' | 'awaiting-upload' | 'uploading' | 'live' | 'saved' | 'failed' | 'cancelled';
export interface TrainingStage {
  name: string;
  status: 'queued' | 'active' | 'done' | 'skipped' | 'failed' | 'cancelled' | string;
  percent: number;
  detail?: string | null;
  error?: string | null;
}
export interface TrainingProfile { tier: string; rank: number; optimizer: string }
export interface TrainingJob {
  id: string;
  name: string;
  categories: string[];
  status: JobStatus | string;
  stages: TrainingStage[];
  artifacts?: { bytes: number }[];
  profiles?: Record<string, TrainingProfile>;
  error?: string | null;
  createdAt: string | number;
}
export interface TrainingProgress { jobId: string; stage: string; percent: number; detail?: string | null }
export interface PreflightRow { id: string; label: string; status: 'pass' | 'warn' | 'fail' | string; detail: string }
export interface PreflightReport { ok: boolean; rows: PreflightRow[] }
export interface PackState { installed: boolean; version?: string | null; platformSupported: boolean }

export const TRAINING_PACK_ID = 'tq.vorel.training.acestep';
export const TRAINING_LOCKS_GENERATION = 'Training locks generation until it finishes.';
export const TRAINING_PLATFORM_NOTE =
  'Training needs 64-bit Linux with an NVIDIA GPU (8 GB of VRAM or more). On this computer you can still create music, split stems, and use Styles.';

export const STAGE_LABELS: Record<string, string> = {
  scan: 'Reading songs',
  stems: 'Extracting stems',
  tag: 'Tagging structure and BPM',
  dataset: 'Building datasets',
  'train-texture': 'Training Texture',
  'train-groove': 'Training Groove',
  export: 'Exporting the style',
  upload: 'Uploading to the community library',
  pulldown: 'Adding it to your Styles',
  register: 'Adding it to your Styles',
};
export const stageLabel = (name: string) => STAGE_LABELS[name] ?? name;

export type Tone = 'neutral' | 'accent' | 'success' | 'warning' | 'danger';
export const CHIP: Record<string, { text: string; tone: Tone }> = {
  running: { text: 'Running', tone: 'accent' },
  interrupted: { text: 'Interrupted', tone: 'warning' },
  'awaiting-upload': { text: 'Awaiting upload', tone: 'warning' },
  uploading: { text: 'Uploading', tone: 'accent' },
  live: { text: 'Live', tone: 'success' },
  saved: { text: 'Private', tone: 'success' },
  failed: { text: 'Failed', tone: 'danger' },
  cancelled: { text: 'Cancelled', tone: 'neutral' },
};
export const chipOf = (status: string) => CHIP[status] ?? { text: status, tone: 'neutral' as Tone };

/** A stage's badge: text, tone and whether it is outlined. */
export function stageBadge(stage: Pick<TrainingStage, 'status' | 'percent'>): { text: string; tone: Tone; outline: boolean } {
  switch (stage.status) {
    case 'done':
      return { text: 'Done', tone: 'success', outline: false };
    case 'active':
      return { text: `${Math.round(stage.percent)}%`, tone: 'accent', outline: false };
    case 'failed':
      return { text: 'Failed', tone: 'danger', outline: false };
    case 'skipped':
      return { text: 'Skipped', tone: 'neutral', outline: false };
    default:
      return { text: 'Queued', tone: 'neutral', outline: true };
  }
}

/** The stage as shown: the live event's percent and detail when it is for this job's active stage. */
export function shownStage(job: TrainingJob, stage: TrainingStage, progress: TrainingProgress | null): TrainingStage {
  if (progress && progress.jobId === job.id && stage.status === 'active' && progress.stage === stage.name) {
    return { ...stage, percent: progress.percent, detail: progress.detail ?? stage.detail };
  }
  return stage;
}

/** "<categories> / <date>[ / <n> MB]" for a past training. */
export function historyLine(job: TrainingJob, locale?: string): string {
  const date = new Date(job.createdAt);
  const day = Number.isNaN(date.getTime()) ? String(job.createdAt) : date.toLocaleDateString(locale, { dateStyle: 'short' });
  let line = `${job.categories.join(' + ')} / ${day}`;
  if (job.artifacts && job.artifacts.length > 0) {
    const total = job.artifacts.reduce((s, a) => s + (Number.isFinite(a.bytes) ? a.bytes : 0), 0);
    line += ` / ${Math.round(total / (1024 * 1024))} MB`;
  }
  return line;
}

export function profileLine(job: TrainingJob): string | null {
  const first = job.profiles ? Object.values(job.profiles)[0] : undefined;
  return first ? `${first.tier} tier / rank ${first.rank} / ${first.optimizer}` : null;
}

export const canResume = (s: string) => s === 'interrupted' || s === 'failed';
export const canRetryUpload = (s: string) => s === 'awaiting-upload';
export const canDelete = (s: string) => s !== 'running';

/** The pack transfer's text: queued with how many are ahead (the queue's `position`), or the install percentage. */
export function transferText(entry: { phase: string; position?: number | null }, percent: number): string {
  if (entry.phase === 'queued') {
    const ahead = entry.position ?? 0;
    return ahead >= 1 ? `Queued for download · ${ahead} ahead` : 'Queued for download';
  }
  return `Installing ${percent}%`;
}

type Answer = { ok: true; data: unknown } | { ok: false; error: string };
export interface TrainingBridge {
  training: {
    list(): Promise<Answer>;
    start(input: unknown): Promise<Answer>;
    cancel(id: string): Promise<Answer>;
    resume(id: string): Promise<Answer>;
    deleteJob(id: string): Promise<Answer>;
    retryUpload(id: string): Promise<Answer>;
    onJobs(cb: (jobs: TrainingJob[]) => void): () => void;
    onProgress(cb: (p: TrainingProgress) => void): () => void;
  };
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function createTrainingStore(bridge: () => TrainingBridge) {
  let jobs = $state<TrainingJob[]>([]);
  let progress = $state<TrainingProgress | null>(null);
  let loaded = $state(false);
  let error = $state<string | null>(null);
  let subscribed = false;
  let pushed = false;
  const active = $derived(jobs.find((j) => j.status === 'running' || j.status === 'uploading') ?? null);
  const history = $derived(jobs.filter((j) => j !== active));

  // One operation on a job: the error clears when it starts and holds its failure.
  async function act(op: 'cancel' | 'resume' | 'deleteJob' | 'retryUpload', id: string): Promise<boolean> {
    error = null;
    try {
      const r = await bridge().training[op](id);
      if (!r.ok) error = r.error;
      return r.ok;
    } catch (e) {
      error = message(e);
      return false;
    }
  }

  return {
    get jobs() { return jobs; },
    get progress() { return progress; },
    get loaded() { return loaded; },
    get error() { return error; },
    get active() { return active; },
    get history() { return history; },
    async initialize(): Promise<void> {
      const t = bridge().training;
      if (!subscribed) {
        subscribed = true;
        t.onJobs((list) => {
          pushed = true;
          jobs = Array.isArray(list) ? list : [];
          loaded = true;
        });
        t.onProgress((p) => {
          progress = p;
        });
      }
      try {
        const r = await t.list();
        if (!pushed) {
          if (r.ok) jobs = Array.isArray(r.data) ? (r.data as TrainingJob[]) : [];
          else error = r.error;
        }
      } catch (e) {
        if (!pushed) error = message(e);
      }
      loaded = true;
    },
    async start(input: unknown): Promise<Answer> {
      error = null;
      try {
        return await bridge().training.start(JSON.parse(JSON.stringify(input)));
      } catch (e) {
        return { ok: false, error: message(e) };
      }
    },
    cancel: (id: string) => act('cancel', id),
    resume: (id: string) => act('resume', id),
    deleteJob: (id: string) => act('deleteJob', id),
    retryUpload: (id: string) => act('retryUpload', id),
  };
}
export type TrainingStore = ReturnType<typeof createTrainingStore>;

/** The page's training store. */
export const training = createTrainingStore(() => (globalThis as unknown as { vorel: TrainingBridge }).vorel);
