// The Plugins view's pure parts: byte sizes, the transfer lines of a plugin
// card and of the downloads manager, which rows show, and which actions a
// provider card offers.
import { capabilityName } from '../library/detail.svelte';
import { isInstalled, isRollbackable, isUpdatable, type CatalogRow, type InstalledPlugin } from '../lib/catalog';

export interface InstallProgress {
  id: string;
  version?: string;
  asset?: string;
  assetIndex: number;
  assetCount: number;
  received: number;
  total?: number | null;
  overallReceived: number;
  overallTotal?: number | null;
  percent: number;
}
/** `position`: 0 for the running transfer, otherwise how many installs are ahead of this one. */
export interface QueueEntry { id: string; version: string; phase: string; position: number }
export interface HistoryEntry { id: string; version: string; outcome: string; finishedAt: number; message?: string | null }
export interface QueueSnapshot { entries: QueueEntry[]; history: HistoryEntry[] }
export interface ProviderView {
  id: string;
  name: string;
  version: string;
  runtime: string;
  capabilities: string[];
  legalStatus?: string;
  requiresAcknowledgement?: boolean;
  acknowledged?: boolean;
}
export interface ProcessorSettingsView {
  defaults: Record<string, string | null | undefined>;
  providers: ProviderView[];
  acknowledgements: Record<string, unknown>;
}

const UNITS = ['KB', 'MB', 'GB'];

export function sizeText(bytes: number): string {
  const n = Number.isFinite(bytes) ? bytes : 0;
  if (n < 1024) return `${Math.round(n)} B`;
  let v = n;
  let unit = -1;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v).toString()} ${UNITS[unit]}`;
}

const known = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v > 0;
const percentOf = (p: InstallProgress) => Math.round(Number.isFinite(p.percent) ? p.percent : 0);

export function sizesText(p: InstallProgress): string {
  const base = known(p.overallTotal) ? `${sizeText(p.overallReceived)} / ${sizeText(p.overallTotal)}` : sizeText(p.received);
  return p.assetCount > 1 ? `${base} · ${p.assetIndex + 1}/${p.assetCount}` : base;
}

export const aheadText = (position: number) => (position >= 1 ? ` · ${position} ahead` : '');

export type Transfer =
  | { kind: 'status'; text: string }
  | { kind: 'bar'; percent: number | null; caption: string };

/** The plugin card's transfer line; none without a queue entry or progress. */
export function cardTransfer(entry: QueueEntry | null | undefined, progress: InstallProgress | null | undefined): Transfer | null {
  if (progress) {
    return known(progress.overallTotal)
      ? { kind: 'bar', percent: percentOf(progress), caption: `${percentOf(progress)}% · ${sizesText(progress)}` }
      : { kind: 'bar', percent: null, caption: `Downloading · ${sizesText(progress)}` };
  }
  if (!entry) return null;
  return { kind: 'status', text: entry.phase === 'queued' ? `Queued for download${aheadText(entry.position)}` : 'Preparing download…' };
}

/** One current download's line in the downloads manager. */
export function managerLine(entry: QueueEntry, progress: InstallProgress | null | undefined): string {
  if (entry.phase === 'queued') return `Queued${aheadText(entry.position)}`;
  if (progress && known(progress.overallTotal)) {
    return `Downloading ${percentOf(progress)}% · ${sizeText(progress.overallReceived)} / ${sizeText(progress.overallTotal)}`;
  }
  return progress ? 'Downloading' : 'Preparing download';
}

export function outcomeBadge(outcome: string): { text: string; tone: 'success' | 'neutral' | 'danger' } {
  if (outcome === 'completed') return { text: 'Completed', tone: 'success' };
  if (outcome === 'cancelled') return { text: 'Cancelled', tone: 'neutral' };
  return { text: 'Failed', tone: 'danger' };
}

/** The installed list as the rows read it (the Core names the installed versions `versions`). */
export function installedList(data: unknown): InstalledPlugin[] {
  if (!Array.isArray(data)) return [];
  return data.map((p: { id: string; activeVersion?: string | null; installedVersions?: string[]; versions?: string[] }) => ({
    id: p.id,
    activeVersion: p.activeVersion ?? null,
    installedVersions: p.installedVersions ?? p.versions ?? [],
  }));
}

/** Rows not shown as provider cards, and with the "analysis" filter only those with an analysis capability. */
export function visibleRows(rows: CatalogRow[], providers: ProviderView[], filter: 'all' | 'analysis'): CatalogRow[] {
  const ids = new Set(providers.map((p) => p.id));
  return rows.filter((r) => !ids.has(r.id) && (filter === 'all' || r.analysisCapabilities.length > 0));
}

export const isBusy = (id: string, busyIds: ReadonlySet<string>, queue: QueueSnapshot) =>
  busyIds.has(id) || queue.entries.some((e) => e.id === id);

/** Which of Update, Roll back and Remove a provider card in the Plugins view gets (Cancel it always gets). */
export function providerActions(provider: ProviderView, rows: CatalogRow[]): { row: CatalogRow | null; update: boolean; rollback: boolean; remove: boolean } {
  const row = rows.find((r) => r.id === provider.id) ?? null;
  if (!row) return { row, update: false, rollback: false, remove: false };
  const update = row.latest !== '' && row.latest !== provider.version && !row.installedVersions.includes(row.latest);
  return { row, update, rollback: isRollbackable(row), remove: true };
}

export type CardAction = 'install' | 'update' | 'rollback' | 'remove' | 'cancel';
export interface SidecarHealth { running?: boolean; port?: number; breakerOpen?: boolean }

/** Everything a plugin card shows, worked out once per change so the card itself only places it. */
export interface CardView {
  installed: boolean;
  state: string;
  /** The newer catalog version an installed plugin can update to. */
  update: string | null;
  caps: string[];
  transfer: Transfer | null;
  dot: { cls: 'up' | 'down' | 'idle'; title: string } | null;
  /** Why the plugin cannot be installed here; shown instead of the actions. */
  note: string | null;
  actions: { kind: CardAction; label: string; variant: 'primary' | 'secondary' | 'danger' }[];
}

export function cardView(row: CatalogRow, health: SidecarHealth | null, progress: InstallProgress | null, queue: QueueEntry | null): CardView {
  const installed = isInstalled(row);
  const update = isUpdatable(row) ? row.latest : null;
  const dot = !installed || !health ? null
    : health.breakerOpen ? { cls: 'down' as const, title: 'Sidecar crashed — not restarting' }
    : health.running ? { cls: 'up' as const, title: `Running on port ${health.port}` }
    : { cls: 'idle' as const, title: 'Sidecar stopped' };
  const actions: CardView['actions'] = [];
  let note: string | null = null;
  if (queue || progress) actions.push({ kind: 'cancel', label: 'Cancel', variant: 'secondary' });
  else if (!installed && row.unavailable) note = row.unavailable;
  else if (!installed) actions.push({ kind: 'install', label: 'Install', variant: 'primary' });
  else {
    if (update) actions.push({ kind: 'update', label: 'Update', variant: 'primary' });
    if (isRollbackable(row)) actions.push({ kind: 'rollback', label: 'Roll back', variant: 'secondary' });
    actions.push({ kind: 'remove', label: 'Remove', variant: 'danger' });
  }
  return {
    installed,
    state: installed ? `Active ${row.activeVersion}` : `Available ${row.latest}`,
    update,
    caps: row.analysisCapabilities.map(capabilityName),
    transfer: cardTransfer(queue, progress),
    dot,
    note,
    actions,
  };
}

export { isUpdatable, isRollbackable };
