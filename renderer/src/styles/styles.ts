// Styles as the page reads them: adapter library records, community trainings,
// curated offers, the engine-side name of a style, the filters shared by the
// style picker and the Styles view, and their small display texts. Pure
// functions; page thread only.

/** The engine loads one style at a time; choosing another swaps it. */
export const MAX_ACTIVE_STYLES = 1;

export type StyleCategory = 'texture' | 'groove';
export type CategoryFilter = 'all' | 'texture' | 'groove' | 'other';
export type StyleOrigin = 'trained' | 'community' | 'experimental';

/** One adapter of the library (`adapters:list`), as the page reads it. */
export interface AdapterRecord {
  id: string;
  displayName: string;
  sha256: string;
  format: 'safetensors' | 'peft' | string;
  origin: 'imported' | 'downloaded' | 'yours' | string;
  visibility?: 'private' | 'community' | string;
  sourceOfferId?: string | null;
  sourceUrl?: string | null;
  claimedBaseModel?: string | null;
  bytes?: number;
}

/** A community training of the signed index (`styles:index`). */
export interface StyleIndexEntry {
  id: string;
  name: string;
  categories: string[];
  tags: string[];
  bytes: number;
  downloadCount: number;
  updatedAt: string;
  yours: boolean;
  installedAdapterId?: string | null;
}

/** A curated offer (`adapters:offers`). */
export interface StyleOffer {
  id: string;
  name: string;
  maker: string;
  description: string;
  tags: string[];
  format: 'safetensors' | 'peft' | string;
  sourceUrl: string;
  sourceRevision: string;
  claimedLicense: string;
  terms: string;
  claimedBaseModel: string;
  compatibility: string;
  rights: string;
  requiresRiskAcknowledgement: boolean;
  installable: boolean;
  availabilityNote: string;
  trigger?: string | null;
  lane: 'community' | 'experimental' | string;
}

/** What the disclosure dialog shows and an import or install carries. */
export interface StyleDetails {
  displayName: string;
  sourceOfferId?: string;
  sourceUrl: string;
  sourceRevision?: string;
  claimedLicense: string;
  terms: string;
  claimedBaseModel: string;
}

export interface StyleFilters {
  query: string;
  category: CategoryFilter;
  origins: StyleOrigin[];
}

export const emptyFilters = (): StyleFilters => ({ query: '', category: 'all', origins: [] });

/**
 * The name the engine lists a style under: the display name lower-cased, runs
 * of anything but a-z and 0-9 as one "-", trimmed of "-", cut to 40, "style"
 * when empty, then "-" and the digest's first 8 characters.
 */
export function styleRegistryName(displayName: string, sha256: string): string {
  let base = (displayName ?? '').toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '');
  base = base.slice(0, 40);
  if (base === '') base = 'style';
  return `${base}-${(sha256 ?? '').slice(0, 8)}`;
}

export type PickerCategory = 'Texture' | 'Groove' | 'Other';
export type PickerOrigin = 'Yours' | 'Community' | 'Imported';

export interface PickerEntry {
  record: AdapterRecord;
  name: string;
  category: PickerCategory;
  originLabel: PickerOrigin;
  loaded: boolean;
}

export function pickerCategory(displayName: string): PickerCategory {
  const n = (displayName ?? '').toLowerCase();
  if (n.includes('texture')) return 'Texture';
  if (n.includes('groove')) return 'Groove';
  return 'Other';
}

export function pickerOrigin(r: AdapterRecord): PickerOrigin {
  if (r.origin === 'yours') return 'Yours';
  if (r.origin === 'downloaded' || (r.sourceOfferId ?? '') !== '') return 'Community';
  return 'Imported';
}

/** The picker's rows: safetensors styles in library order, narrowed by the search text. */
export function pickerEntries(records: AdapterRecord[], live: string[] | null, search: string): PickerEntry[] {
  const liveSet = new Set(live ?? []);
  const all = records
    .filter((r) => r.format === 'safetensors')
    .map((record) => {
      const name = styleRegistryName(record.displayName, record.sha256);
      return { record, name, category: pickerCategory(record.displayName), originLabel: pickerOrigin(record), loaded: liveSet.has(name) };
    });
  const q = (search ?? '').trim().toLowerCase();
  if (q === '') return all;
  return all.filter((e) => e.record.displayName.toLowerCase().includes(q) || e.originLabel.toLowerCase().includes(q));
}

/** The query test shared by every list: an empty query, or one of the texts contains it. */
export function matchesQuery(filters: Pick<StyleFilters, 'query'>, texts: (string | null | undefined)[]): boolean {
  const q = (filters.query ?? '').trim().toLowerCase();
  if (q === '') return true;
  return texts.some((t) => typeof t === 'string' && t.toLowerCase().includes(q));
}

export function matchesCategory(filters: Pick<StyleFilters, 'category'>, categories: string[]): boolean {
  if (filters.category === 'all') return true;
  if (filters.category === 'other') return categories.length === 0;
  return categories.includes(filters.category);
}

export function matchesOrigin(filters: Pick<StyleFilters, 'origins'>, origins: string[]): boolean {
  if (filters.origins.length === 0) return true;
  return origins.some((o) => (filters.origins as string[]).includes(o));
}

export function megabytes(bytes: number): string {
  const n = Number.isFinite(bytes) ? bytes : 0;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

export const trainingOrigins = (e: StyleIndexEntry): StyleOrigin[] => (e.yours ? ['trained', 'community'] : ['community']);

export function trainingVisible(filters: StyleFilters, e: StyleIndexEntry): boolean {
  return (
    matchesQuery(filters, [e.name, ...(e.tags ?? []), ...(e.categories ?? [])]) &&
    matchesCategory(filters, e.categories ?? []) &&
    matchesOrigin(filters, trainingOrigins(e))
  );
}

/** Newest first by `updatedAt`, as text. */
export function sortTrainings(entries: StyleIndexEntry[]): StyleIndexEntry[] {
  return [...entries].sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
}

export const downloadsText = (count: number) => `${count} ${count === 1 ? 'download' : 'downloads'}`;
export const categoryLabel = (c: string) => (c === 'texture' ? 'Texture' : 'Groove');

/** An offer is installed when a style came from it, or (for styles from before offer ids) shares its source. */
export function offerInstalled(offer: StyleOffer, installed: AdapterRecord[]): boolean {
  return installed.some((s) =>
    (s.sourceOfferId ?? '') !== '' ? s.sourceOfferId === offer.id : (s.sourceUrl ?? '') !== '' && s.sourceUrl === offer.sourceUrl,
  );
}

/** An install's percentage, or null while no total is known. */
export function offerPercent(received: number, total: number): number | null {
  if (!(total > 0)) return null;
  return Math.min(100, Math.round((received / total) * 100));
}

export const offerOrigins = (o: StyleOffer): StyleOrigin[] => [o.lane === 'experimental' ? 'experimental' : 'community'];

export function offerVisible(filters: StyleFilters, o: StyleOffer): boolean {
  return matchesQuery(filters, [o.name, o.maker, ...(o.tags ?? [])]) && matchesCategory(filters, []) && matchesOrigin(filters, offerOrigins(o));
}

/** An installed style's origins; a plain import has none. */
export function installedOrigins(s: AdapterRecord, laneByOffer: Map<string, string>): StyleOrigin[] {
  if (s.origin === 'yours') return ['trained'];
  if (s.origin === 'downloaded') return ['community'];
  if ((s.sourceOfferId ?? '') !== '') return [laneByOffer.get(s.sourceOfferId!) === 'experimental' ? 'experimental' : 'community'];
  return [];
}

export function installedVisible(filters: StyleFilters, s: AdapterRecord, laneByOffer: Map<string, string>): boolean {
  return (
    matchesQuery(filters, [s.displayName, s.claimedBaseModel]) &&
    matchesCategory(filters, []) &&
    matchesOrigin(filters, installedOrigins(s, laneByOffer))
  );
}

export function installedOriginLabel(s: AdapterRecord, laneByOffer: Map<string, string>): string {
  if (s.origin === 'yours') return s.visibility === 'private' ? 'Private' : 'Trained by you';
  if (s.origin === 'downloaded') return 'Downloaded';
  if ((s.sourceOfferId ?? '') !== '') return laneByOffer.get(s.sourceOfferId!) === 'experimental' ? 'Experimental' : 'Community';
  return 'Imported';
}

export const stylesCount = (n: number) => `${n} ${n === 1 ? 'style' : 'styles'}`;

export function offerDetails(o: StyleOffer): StyleDetails {
  return {
    displayName: o.name, sourceOfferId: o.id, sourceUrl: o.sourceUrl, sourceRevision: o.sourceRevision,
    claimedLicense: o.claimedLicense, terms: o.terms, claimedBaseModel: o.claimedBaseModel,
  };
}

export const rightsLabel = (r: string) => (r === 'research-only' ? 'Research terms' : r === 'commercial-claim' ? 'Publisher terms' : 'Terms not supplied');
export const compatibilityLabel = (c: string) =>
  c === 'matches-active-pack' ? 'Matches active pack' : c === 'different-model' ? 'Different engine model' : 'Compatibility unproven';
