// Skins: the token vocabulary, the built-in skins, installed skins from the
// Core, the user's per-token overrides and the .vorel-skin file. The chosen
// skin is the root element's `data-skin` attribute; overrides are inline
// custom properties on the root element. Storage failures never surface.
import { prefsStorage, type PrefsStorage } from '../core/renderer-prefs';

export const SKIN_TOKENS = [
  'color.bg.base', 'color.bg.elevated', 'color.bg.subtle', 'color.bg.inset',
  'color.text.primary', 'color.text.secondary', 'color.text.muted', 'color.text.inverse',
  'color.border.subtle', 'color.border.default', 'color.border.strong',
  'color.accent', 'color.state.danger', 'color.state.warning', 'color.state.success', 'color.state.info',
  'radius.none', 'radius.sm', 'radius.md', 'radius.lg', 'radius.full',
  'shadow.sm', 'shadow.md', 'shadow.lg',
  'space.0', 'space.1', 'space.2', 'space.3', 'space.4', 'space.5', 'space.6', 'space.8', 'space.12',
  'font.family.ui', 'font.family.mono', 'font.family.display',
  'font.size.xs', 'font.size.sm', 'font.size.body', 'font.size.md', 'font.size.lg', 'font.size.xl', 'font.size.display',
  'font.weight.regular', 'font.weight.medium', 'font.weight.semibold', 'font.weight.bold',
  'motion.duration-fast', 'motion.duration-base', 'motion.ease-standard',
  'wave.fg', 'wave.bg', 'wave.peak', 'wave.playhead',
  'stem.vocals', 'stem.drums', 'stem.bass', 'stem.other', 'stem.guitar', 'stem.piano',
] as const;
export type SkinToken = (typeof SKIN_TOKENS)[number];
const TOKEN_SET: ReadonlySet<string> = new Set(SKIN_TOKENS);

export const MAX_VALUE_LEN = 200;
export const SKIN_FILE_EXT = '.vorel-skin';
export const DEFAULT_VERSION = '1.0.0';
export const SKIN_KEY = 'vorel.skin';
export const OVERRIDES_KEY = 'vorel.skin.overrides';
export const INSTALLED_KEY = 'vorel.skin.installed';
export const INSTALLED_STYLE_ID = 'vorel-installed-skins';

export type Theme = 'dark' | 'light';
export interface ShellSkin {
  id: string;
  name: string;
  theme: Theme;
  vibe: string;
  swatches: string[];
  installed?: boolean;
}

export const SKINS: readonly ShellSkin[] = [
  { id: 'dark-3d', name: 'Dark 3D', theme: 'dark', vibe: 'Default. Deep black + anaglyph red/blue.', swatches: ['#020203', '#0a0a10', '#e23535', '#3580ff', '#ecedf2'] },
  { id: 'light-paper', name: 'Light Paper', theme: 'light', vibe: 'Restrained light skin. Paper-white surfaces.', swatches: ['#f6f5f1', '#ffffff', '#c92626', '#2057c8', '#161615'] },
  { id: 'infernal', name: 'Infernal', theme: 'dark', vibe: 'Running-gag skin. Red lens, very dark.', swatches: ['#0a0204', '#150508', '#ff3b3b', '#d24a4a', '#f0d8da'] },
  { id: 'cathedral', name: 'Cathedral', theme: 'dark', vibe: 'Warm gold and candlelight on dark.', swatches: ['#0e0a05', '#1a1308', '#d8a13a', '#6e9bc4', '#f4e3c1'] },
];
export const DEFAULT_SKIN = 'dark-3d';
const BUILT_IN_IDS: ReadonlySet<string> = new Set(SKINS.map((s) => s.id));

export type Overrides = Partial<Record<SkinToken, string>>;
export type AllOverrides = Record<string, Overrides>;

export interface InstalledSkin {
  id: string;
  name: string;
  version: string;
  tokens: Record<string, string>;
  theme?: Theme;
  extends?: string;
  css?: string;
}

export const isSkinToken = (t: unknown): t is SkinToken => typeof t === 'string' && TOKEN_SET.has(t);
export const tokenToCssVar = (t: string) => '--' + t.replaceAll('.', '-');
export const tokenKind = (t: string): 'color' | 'text' => (t.startsWith('color.') || t.startsWith('wave.') ? 'color' : 'text');

const GROUP_LABELS: Record<string, string> = {
  color: 'Color', radius: 'Radius', shadow: 'Shadow', space: 'Spacing', font: 'Typography', motion: 'Motion', wave: 'Waveform',
};
export interface TokenGroup {
  id: string;
  label: string;
  tokens: SkinToken[];
}
export const TOKEN_GROUPS: readonly TokenGroup[] = (() => {
  const groups: TokenGroup[] = [];
  for (const t of SKIN_TOKENS) {
    const id = t.split('.')[0];
    let g = groups.find((x) => x.id === id);
    if (!g) groups.push((g = { id, label: GROUP_LABELS[id] ?? id, tokens: [] }));
    g.tokens.push(t);
  }
  return groups;
})();

export function filterGroups(query: string): TokenGroup[] {
  const q = query.trim().toLowerCase();
  if (!q) return TOKEN_GROUPS.map((g) => ({ ...g, tokens: [...g.tokens] }));
  return TOKEN_GROUPS.map((g) => ({ ...g, tokens: g.tokens.filter((t) => t.toLowerCase().includes(q)) })).filter(
    (g) => g.tokens.length > 0,
  );
}

type Ids = Iterable<string> | undefined;
const validIds = (installed: Ids) => new Set([...BUILT_IN_IDS, ...(installed ?? [])]);

export const isSkinId = (id: unknown, installed?: Ids): id is string => typeof id === 'string' && validIds(installed).has(id);
export const resolveSkin = (id: unknown, installed?: Ids): string => (isSkinId(id, installed) ? id : DEFAULT_SKIN);

export function readSkin(installed?: Ids, storage: PrefsStorage = prefsStorage()): string {
  try {
    return resolveSkin(storage.getItem(SKIN_KEY), installed);
  } catch {
    return DEFAULT_SKIN;
  }
}

export function writeSkin(id: unknown, installed?: Ids, storage: PrefsStorage = prefsStorage()): void {
  try {
    storage.setItem(SKIN_KEY, resolveSkin(id, installed));
  } catch {
    // Dropped: the skin stays applied until the next start.
  }
}

const root = (): HTMLElement | null => (typeof document === 'undefined' ? null : document.documentElement);

export function applySkin(id: unknown, installed?: Ids): void {
  root()?.setAttribute('data-skin', resolveSkin(id, installed));
}

export function sanitizeOverrides(raw: unknown): Overrides {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return {};
  const out: Overrides = {};
  for (const [k, v] of Object.entries(raw as Record<string, unknown>)) {
    if (isSkinToken(k) && typeof v === 'string' && v.length <= MAX_VALUE_LEN) out[k] = v;
  }
  return out;
}

export function readOverrides(storage: PrefsStorage = prefsStorage()): AllOverrides {
  let parsed: unknown;
  try {
    parsed = JSON.parse(storage.getItem(OVERRIDES_KEY) ?? '{}');
  } catch {
    return {};
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  const out: AllOverrides = {};
  for (const [skin, map] of Object.entries(parsed as Record<string, unknown>)) {
    const clean = sanitizeOverrides(map);
    if (Object.keys(clean).length) out[skin] = clean;
  }
  return out;
}

export function writeOverrides(all: AllOverrides, storage: PrefsStorage = prefsStorage()): void {
  const out: AllOverrides = {};
  for (const [skin, map] of Object.entries(all)) {
    const clean = sanitizeOverrides(map);
    if (Object.keys(clean).length) out[skin] = clean;
  }
  try {
    storage.setItem(OVERRIDES_KEY, JSON.stringify(out));
  } catch {
    // Dropped.
  }
}

export const getOverrides = (skin: string, storage?: PrefsStorage): Overrides => readOverrides(storage)[skin] ?? {};

export function setOverride(skin: string, token: SkinToken, value: string, storage?: PrefsStorage): Overrides {
  const all = readOverrides(storage);
  const map = { ...(all[skin] ?? {}), [token]: value };
  all[skin] = map;
  writeOverrides(all, storage);
  return map;
}

export function clearOverride(skin: string, token: SkinToken, storage?: PrefsStorage): Overrides {
  const all = readOverrides(storage);
  const map = { ...(all[skin] ?? {}) };
  delete map[token];
  if (Object.keys(map).length) all[skin] = map;
  else delete all[skin];
  writeOverrides(all, storage);
  return map;
}

export function setAllOverrides(skin: string, overrides: unknown, storage?: PrefsStorage): Overrides {
  const all = readOverrides(storage);
  const clean = sanitizeOverrides(overrides);
  if (Object.keys(clean).length) all[skin] = clean;
  else delete all[skin];
  writeOverrides(all, storage);
  return clean;
}

export function clearSkinOverrides(skin: string, storage?: PrefsStorage): void {
  const all = readOverrides(storage);
  delete all[skin];
  writeOverrides(all, storage);
}

export function applyOverrides(skin: string, storage?: PrefsStorage): void {
  const el = root();
  if (!el) return;
  const map = getOverrides(skin, storage);
  for (const t of SKIN_TOKENS) {
    const v = map[t];
    if (v !== undefined) el.style.setProperty(tokenToCssVar(t), v);
    else el.style.removeProperty(tokenToCssVar(t));
  }
}

const SAFE_ID = /^[a-z0-9][a-z0-9.-]*$/;
const UNSAFE_VALUE = /[{}<>;@\\]/;

/** The style rule of one installed skin; empty when its id or every value is unsafe. */
export function installedSkinCss(skin: InstalledSkin): string {
  if (typeof skin?.id !== 'string' || !SAFE_ID.test(skin.id)) return '';
  const lines: string[] = [];
  for (const [k, v] of Object.entries(skin.tokens ?? {})) {
    if (isSkinToken(k) && typeof v === 'string' && !UNSAFE_VALUE.test(v)) lines.push(`  ${tokenToCssVar(k)}: ${v};`);
  }
  if (!lines.length) return '';
  if (skin.theme === 'dark' || skin.theme === 'light') lines.push(`  color-scheme: ${skin.theme};`);
  let out = `:root[data-skin="${skin.id}"] {\n${lines.join('\n')}\n}`;
  if (typeof skin.css === 'string' && skin.css.trim()) out += `\n${skin.css.trim()}\n`;
  return out;
}

export const allInstalledSkinsCss = (list: InstalledSkin[]) =>
  list.map(installedSkinCss).filter((s) => s).join('\n\n');

export function injectInstalledSkinsCss(text: string): void {
  if (typeof document === 'undefined') return;
  let el = document.getElementById(INSTALLED_STYLE_ID);
  if (!el) {
    el = document.createElement('style');
    el.id = INSTALLED_STYLE_ID;
    document.head.appendChild(el);
  }
  el.textContent = text;
}

function cleanInstalled(raw: unknown): InstalledSkin | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.id !== 'string' || typeof r.name !== 'string' || typeof r.version !== 'string') return null;
  if (!r.tokens || typeof r.tokens !== 'object' || Array.isArray(r.tokens)) return null;
  const tokens: Record<string, string> = {};
  for (const [k, v] of Object.entries(r.tokens as Record<string, unknown>)) if (typeof v === 'string') tokens[k] = v;
  const skin: InstalledSkin = { id: r.id, name: r.name, version: r.version, tokens };
  if (r.theme === 'dark' || r.theme === 'light') skin.theme = r.theme;
  if (typeof r.extends === 'string') skin.extends = r.extends;
  if (typeof r.css === 'string') skin.css = r.css;
  return skin;
}

export function readCachedInstalledSkins(storage: PrefsStorage = prefsStorage()): InstalledSkin[] {
  try {
    const parsed = JSON.parse(storage.getItem(INSTALLED_KEY) ?? '[]');
    if (!Array.isArray(parsed)) return [];
    return parsed.map(cleanInstalled).filter((s): s is InstalledSkin => s !== null);
  } catch {
    return [];
  }
}

export function writeCachedInstalledSkins(list: unknown[], storage: PrefsStorage = prefsStorage()): void {
  try {
    storage.setItem(INSTALLED_KEY, JSON.stringify(list));
  } catch {
    // Dropped: the next start waits for the Core's answer.
  }
}

type SkinsApi = { list(): Promise<{ ok: true; data: unknown } | { ok: false; error: string }> };

/** Refreshes the installed skins from the Core, falling back to the cache. */
export async function syncInstalledSkins(
  api: SkinsApi | undefined = (globalThis as { vorel?: { skins: SkinsApi } }).vorel?.skins,
  storage?: PrefsStorage,
): Promise<InstalledSkin[]> {
  try {
    if (!api) throw new Error('no bridge');
    const r = await api.list();
    if (!r.ok || !Array.isArray(r.data)) throw new Error('skins unavailable');
    writeCachedInstalledSkins(r.data, storage);
    const list = readCachedInstalledSkins(storage);
    injectInstalledSkinsCss(allInstalledSkinsCss(list));
    return list;
  } catch {
    const list = readCachedInstalledSkins(storage);
    injectInstalledSkinsCss(allInstalledSkinsCss(list));
    return list;
  }
}

const HEX = /^#[0-9a-fA-F]{3,8}$/;
export function installedToShellSkin(skin: InstalledSkin): ShellSkin {
  const pick = (t: string, fallback: string) => {
    const v = skin.tokens[t];
    return typeof v === 'string' && HEX.test(v) ? v : fallback;
  };
  const accent = pick('color.accent', '#888');
  return {
    id: skin.id,
    name: skin.name,
    theme: skin.theme ?? 'dark',
    vibe: `Installed skin · v${skin.version}`,
    installed: true,
    swatches: [
      pick('color.bg.base', '#101014'),
      pick('color.bg.elevated', '#1a1a22'),
      accent,
      pick('color.state.info', accent),
      pick('color.text.primary', '#eee'),
    ],
  };
}

export const installedSkinIds = (list: InstalledSkin[]) => list.map((s) => s.id);

export interface SkinDescriptor {
  id: string;
  name: string;
  version: string;
  extends: string;
  tokens: Overrides;
  theme?: Theme;
}

export function buildDescriptor(
  base: string,
  overrides: unknown,
  options: { id?: string; name?: string; version?: string } = {},
): SkinDescriptor {
  const builtIn = SKINS.find((s) => s.id === base);
  const d: SkinDescriptor = {
    id: options.id ?? `vorel.skin.${base}.custom`,
    name: options.name ?? (builtIn ? `${builtIn.name} (custom)` : base),
    version: options.version ?? DEFAULT_VERSION,
    extends: base,
    tokens: sanitizeOverrides(overrides),
  };
  if (builtIn) d.theme = builtIn.theme;
  return d;
}

export const serializeSkin = (d: SkinDescriptor) => JSON.stringify(d, null, 2) + '\n';

export function skinFileName(idOrName: string): string {
  const stem = idOrName.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '');
  return (stem || 'skin') + SKIN_FILE_EXT;
}

export type ParsedSkin =
  | { ok: true; descriptor: SkinDescriptor; base: string; overrides: Overrides; dropped: string[]; fellBack: boolean }
  | { ok: false; error: string };

export function parseSkinFile(text: string): ParsedSkin {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return { ok: false, error: 'Not a valid .vorel-skin file (could not parse JSON).' };
  }
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return { ok: false, error: 'Not a valid skin descriptor.' };
  const file = raw as Record<string, unknown>;
  const rawTokens =
    file.tokens && typeof file.tokens === 'object' && !Array.isArray(file.tokens) ? (file.tokens as Record<string, unknown>) : {};
  const overrides = sanitizeOverrides(rawTokens);
  const dropped = Object.keys(rawTokens).filter((k) => !(k in overrides));
  if (!Object.keys(overrides).length) return { ok: false, error: 'No recognised skin tokens in this file.' };
  const wanted = typeof file.extends === 'string' ? file.extends : undefined;
  const base = resolveSkin(wanted);
  const fellBack = wanted !== undefined && wanted !== base;
  const text_ = (v: unknown) => (typeof v === 'string' && v !== '' ? v : undefined);
  const builtIn = SKINS.find((s) => s.id === base)!;
  const descriptor: SkinDescriptor = {
    id: text_(file.id) ?? `${base}.imported`,
    name: text_(file.name) ?? 'Imported skin',
    version: text_(file.version) ?? DEFAULT_VERSION,
    extends: base,
    tokens: overrides,
    theme: builtIn.theme,
  };
  return { ok: true, descriptor, base, overrides, dropped, fellBack };
}
