// The texts and small rules of the Diagnostics, Engine compatibility,
// Feedback and Updates panels, kept apart from the components so they are
// tested as plain functions. Pure; no state.

export type DiagLevel = 'off' | 'errors' | 'verbose';

export const DIAG_LEVELS: readonly { id: DiagLevel; name: string; description: string }[] = [
  { id: 'off', name: 'Off', description: 'Nothing is ever sent. Default.' },
  {
    id: 'errors',
    name: 'Errors only',
    description: 'System info, plugin/engine state, and logs around errors. Your prompts and track names are excluded.',
  },
  {
    id: 'verbose',
    name: 'Verbose',
    description: 'Full session logs streamed live + crash reports, including your prompts. For active debugging sessions.',
  },
];

/** A level the Core may answer, read strictly; anything else is null. */
export function readLevel(v: unknown): DiagLevel | null {
  return v === 'off' || v === 'errors' || v === 'verbose' ? v : null;
}

/** The note as `diag:send` takes it: trimmed, or no argument when nothing is left. */
export function noteArgs(note: string): [] | [string] {
  const t = note.trim();
  return t === '' ? [] : [t];
}

export type FeedbackKind = 'bug' | 'feature' | 'question';

/** Whether the form gets the reference: only with the toggle on and a reference there. */
export function attachFor(toggle: boolean, ref: string | null): boolean {
  return toggle && typeof ref === 'string' && ref !== '';
}

export function attachDescription(ref: string | null): string {
  return ref ? `Adds ${ref} to the form so the report and its logs connect.` : 'None sent yet. Send one from Settings, Diagnostics first.';
}

export type AppInfo = { version: string; officialBuild: boolean; platform: string };
export type UpdateStatus = { state: string; version?: string; percent?: number; error?: string };

/** "Version <version> · Official build" or "· Source build". */
export function versionLine(info: AppInfo): string {
  return `Version ${info.version} · ${info.officialBuild ? 'Official build' : 'Source build'}`;
}

const SELF_UPDATING_PLATFORM = 'win32';

/** The hint under the version; null before the info is known. */
export function updateHint(info: AppInfo | null): string | null {
  if (!info) return null;
  if (!info.officialBuild) {
    return 'This build was made from source and does not update itself. Rebuild it to update, or install an official build from the Vorel website.';
  }
  if (info.platform === 'darwin') {
    return 'This Mac build does not update itself yet. Download the new version from the Vorel website and replace the app in Applications.';
  }
  if (info.platform !== SELF_UPDATING_PLATFORM) {
    return 'This Linux build does not update itself yet. Download the new version from the Vorel website and install it in place of this one.';
  }
  return 'Vorel checks when it opens and while you are using it.';
}

/** The status row exists except for a source build and an official build that does not update itself. */
export function showsStatusRow(info: AppInfo | null): boolean {
  return !info || (info.officialBuild && info.platform === SELF_UPDATING_PLATFORM);
}

export function statusText(status: UpdateStatus | null): string {
  switch (status?.state) {
    case 'checking':
      return 'Checking for updates…';
    case 'current':
      return 'Vorel is up to date.';
    case 'available':
      return `Update ${status.version} found — checking its signature…`;
    case 'pending':
      return `Update ${status.version} is being published. Vorel will download it once it is signed.`;
    case 'downloading':
      return `Downloading update… ${status.percent}%`;
    case 'ready':
      return `Update ${status.version} is ready to install.`;
    case 'error':
      return 'Could not check for an update. Try again when you are connected.';
    default:
      return 'Check for the latest signed Vorel release.';
  }
}

/** "Check now" is held while a check, a found update or a download is under way. */
export function checkDisabled(status: UpdateStatus | null): boolean {
  return status?.state === 'checking' || status?.state === 'available' || status?.state === 'downloading';
}

export type AdapterItem = { id: string; displayName: string; sha256: string };

export function adapterLabel(a: AdapterItem): string {
  return `${a.displayName} — ${a.sha256.slice(0, 12)}…`;
}

/** The selection after a reload: kept while listed, else the first adapter, else none. */
export function keepSelection(adapters: AdapterItem[], selected: string): string {
  return adapters.some((a) => a.id === selected) ? selected : (adapters[0]?.id ?? '');
}

type Snapshot = { adapters?: unknown[]; startupMs?: number; vramMb?: number | null };
export type ProofSummary = {
  proofId: string;
  selectedAdapter?: string;
  empty?: Snapshot;
  loaded?: Snapshot;
  audio?: { firstId?: string; secondId?: string };
};

const memory = (v: unknown) => (typeof v === 'number' ? String(v) : 'unavailable');

/** The summary's three lines; the comparison's two ids are given apart so they show as code. */
export function proofLines(s: ProofSummary): { saved: string; registry: string; memory: string; firstId: string; secondId: string } {
  return {
    saved: `Completed. Proof ${s.proofId} was saved locally.`,
    registry:
      `Adapter registry: ${s.selectedAdapter ?? ''}. Empty root: ${s.empty?.adapters?.length ?? 0}; ` +
      `loaded root: ${s.loaded?.adapters?.length ?? 0}. Startup: ${s.empty?.startupMs ?? 0} ms / ${s.loaded?.startupMs ?? 0} ms.`,
    memory: `GPU memory: ${memory(s.empty?.vramMb)} MB / ${memory(s.loaded?.vramMb)} MB. Same-blueprint comparison:`,
    firstId: s.audio?.firstId ?? '',
    secondId: s.audio?.secondId ?? '',
  };
}
