// Catalog helpers shared by Home's setup and the Plugins view: versions,
// platforms and the rows of the plugin list. Pure functions.

export interface Host {
  os: string;
  arch: string;
}
export interface Manifest {
  id?: string;
  name?: string;
  version?: string;
  kind?: string;
  platforms?: string[];
  capabilities?: string[];
  executable?: { bin?: string; platforms?: Record<string, { bin?: string }> | { bin?: string }[] } | null;
  [k: string]: unknown;
}
export interface CatalogEntry {
  id: string;
  name?: string;
  kind?: string;
  version: string;
  manifest?: Manifest;
  capabilities?: string[];
}
export interface InstalledPlugin {
  id: string;
  activeVersion?: string | null;
  installedVersions?: string[];
}
export interface CatalogRow {
  id: string;
  name: string;
  kind: string;
  latest: string;
  activeVersion: string | null;
  installedVersions: string[];
  analysisCapabilities: string[];
  unavailable: string | null;
}

const PLATFORM_NAMES: Record<string, string> = { win32: 'Windows', darwin: 'macOS', linux: 'Linux' };
const ANALYSIS = ['bpm-detect', 'key-detect'];

export function compareSemver(a: string, b: string): number {
  const nums = (v: string) => {
    const parts = v.split('-')[0].split('.');
    return [0, 1, 2].map((i) => Number(parts[i] ?? 0) || 0);
  };
  const x = nums(a);
  const y = nums(b);
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
  const preA = a.includes('-');
  const preB = b.includes('-');
  if (preA !== preB) return preA ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

export function latestVersion(catalog: CatalogEntry[], id: string): string | null {
  let best: string | null = null;
  for (const e of catalog) if (e.id === id && (best === null || compareSemver(e.version, best) > 0)) best = e.version;
  return best;
}

export const platformKey = (host: Host) => `${host.os}-${host.arch}`;

export function matchesPlatform(targets: string[] | null | undefined, host: Host): boolean {
  if (!targets || targets.length === 0) return true;
  return targets.some((t) => t === host.os || t === platformKey(host));
}

const isScript = (bin: unknown) => typeof bin === 'string' && /\.(js|cjs|mjs)$/i.test(bin);

/** The platforms a manifest can run on; null for no restriction. */
export function effectivePlatforms(manifest: Manifest): string[] | null {
  if (Array.isArray(manifest.platforms) && manifest.platforms.length) return manifest.platforms;
  const exe = manifest.executable;
  if (!exe) return null;
  const entries = exe.platforms ? Object.values(exe.platforms) : [];
  const bins = [exe.bin, ...entries.map((e) => e?.bin)].filter((b) => b !== undefined);
  if (bins.every(isScript)) return null;
  if (entries.length) return null;
  // A native program with no per-platform entries is built for the one target this program ships on.
  return ['linux-x64'];
}

export function describePlatform(target: string): string {
  const [os, arch] = target.split('-');
  const name = PLATFORM_NAMES[os] ?? os;
  if (!arch) return name;
  if (os === 'darwin') return arch === 'arm64' ? 'macOS (Apple Silicon)' : 'macOS (Intel)';
  return `${name} ${arch}`;
}

export function platformSupportError(manifest: Manifest, host: Host): string | null {
  const targets = effectivePlatforms(manifest);
  if (matchesPlatform(targets, host)) return null;
  return `${manifest.name} ${manifest.version} is available for ${targets!.map(describePlatform).join(', ')} only; this computer is ${describePlatform(platformKey(host))}.`;
}

// One collator for every sort: localeCompare sets one up per call.
let collator: Intl.Collator | null = null;
const byName = () => (collator ??= new Intl.Collator());

export function buildRows(catalog: CatalogEntry[], installed: InstalledPlugin[], host?: Host | null): CatalogRow[] {
  const best = new Map<string, CatalogEntry>();
  for (const e of catalog) {
    const cur = best.get(e.id);
    if (!cur || compareSemver(e.version, cur.version) > 0) best.set(e.id, e);
  }
  const byId = new Map(installed.map((p) => [p.id, p]));
  const ids = [...best.keys(), ...installed.map((p) => p.id).filter((id) => !best.has(id))];
  const rows = ids.map((id): CatalogRow => {
    const entry = best.get(id);
    const inst = byId.get(id);
    const active = inst?.activeVersion ?? null;
    const manifest: Manifest = { name: entry?.name ?? id, version: entry?.version, ...(entry?.manifest ?? {}) };
    return {
      id,
      name: entry?.name ?? id,
      kind: entry?.kind ?? 'plugin',
      latest: entry?.version ?? active ?? '',
      activeVersion: active,
      installedVersions: inst ? [...(inst.installedVersions ?? [])] : [],
      analysisCapabilities: ANALYSIS.filter((c) => (entry?.capabilities ?? entry?.manifest?.capabilities ?? []).includes(c)),
      unavailable: entry && host ? platformSupportError(manifest, host) : null,
    };
  });
  return rows.sort((a, b) => byName().compare(a.name, b.name));
}

export const isInstalled = (row: CatalogRow) => row.activeVersion !== null;
export const isUpdatable = (row: CatalogRow) =>
  isInstalled(row) && row.latest !== '' && row.latest !== row.activeVersion && !row.installedVersions.includes(row.latest);
export const isRollbackable = (row: CatalogRow) => row.installedVersions.length > 1;

/** The entries of a `catalog:list` answer: the signed document's `plugins` (each a `manifest`), or a plain list. */
export function catalogEntries(data: unknown): CatalogEntry[] {
  const list = Array.isArray(data) ? data : Array.isArray((data as { plugins?: unknown })?.plugins) ? (data as { plugins: unknown[] }).plugins : [];
  const out: CatalogEntry[] = [];
  for (const item of list) {
    const e = item as Partial<CatalogEntry> & { manifest?: Manifest };
    const m = e?.manifest;
    const id = e?.id ?? m?.id;
    const version = e?.version ?? m?.version;
    if (typeof id !== 'string' || typeof version !== 'string') continue;
    out.push({ ...e, id, version, name: e.name ?? m?.name, kind: e.kind ?? m?.kind, capabilities: e.capabilities ?? m?.capabilities, manifest: m });
  }
  return out;
}

/**
 * What the page says when the catalog cannot be read: the Core's transport
 * text ("catalog fetch failed: error sending request") means nothing to a
 * person; any other failure is shown as the Core words it.
 */
export function catalogProblem(error: string): string {
  return /^catalog fetch failed: /.test(error)
    ? 'The plugin catalog could not be reached. Check the internet connection, then try again.'
    : error;
}
