import { beforeEach, describe, expect, it } from 'vitest';
import {
  buildDescriptor,
  clearOverride,
  filterGroups,
  installedSkinCss,
  installedToShellSkin,
  parseSkinFile,
  readCachedInstalledSkins,
  readOverrides,
  readSkin,
  resolveSkin,
  sanitizeOverrides,
  serializeSkin,
  setAllOverrides,
  setOverride,
  SKIN_TOKENS,
  skinFileName,
  syncInstalledSkins,
  TOKEN_GROUPS,
  tokenKind,
  tokenToCssVar,
  writeSkin,
} from '../src/lib/skins';
import { MemoryStorage } from './support';

let store: MemoryStorage;
beforeEach(() => {
  store = new MemoryStorage();
});

describe('tokens', () => {
  it('names, custom properties, kinds and groups', () => {
    expect(SKIN_TOKENS).toHaveLength(60);
    expect(tokenToCssVar('color.bg.base')).toBe('--color-bg-base');
    expect(tokenToCssVar('motion.duration-fast')).toBe('--motion-duration-fast');
    expect([tokenKind('wave.fg'), tokenKind('stem.vocals'), tokenKind('color.accent')]).toEqual(['color', 'text', 'color']);
    expect(TOKEN_GROUPS.map((g) => g.label)).toEqual(['Color', 'Radius', 'Shadow', 'Spacing', 'Typography', 'Motion', 'Waveform', 'stem']);
    expect(filterGroups('  WAVE.P ').map((g) => [g.id, g.tokens])).toEqual([['wave', ['wave.peak', 'wave.playhead']]]);
    expect(filterGroups('nothing-like-this')).toEqual([]);
    expect(filterGroups('').flatMap((g) => g.tokens)).toHaveLength(60);
  });
});

describe('skin choice', () => {
  it('resolves unknown and uninstalled ids to dark-3d and stores the resolved id', () => {
    expect(resolveSkin('light-paper')).toBe('light-paper');
    expect(resolveSkin('acme.neon')).toBe('dark-3d');
    expect(resolveSkin('acme.neon', ['acme.neon'])).toBe('acme.neon');
    expect(resolveSkin(42)).toBe('dark-3d');
    store.setItem('vorel.skin', 'gone.skin');
    expect(readSkin([], store)).toBe('dark-3d');
    writeSkin('gone.skin', [], store);
    expect(store.getItem('vorel.skin')).toBe('dark-3d');
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('denied'); } };
    expect(readSkin([], broken)).toBe('dark-3d');
    expect(() => writeSkin('infernal', [], broken)).not.toThrow();
  });
});

describe('overrides', () => {
  it('keeps only known tokens with text of at most 200 characters', () => {
    expect(sanitizeOverrides({ 'color.accent': '#fff', bogus: 'x', 'radius.sm': 3, 'space.1': 'y'.repeat(201), 'space.2': 'y'.repeat(200) }))
      .toEqual({ 'color.accent': '#fff', 'space.2': 'y'.repeat(200) });
    expect(sanitizeOverrides(['color.accent'])).toEqual({});
    expect(sanitizeOverrides(null)).toEqual({});
  });

  it('set, clear and replace per skin; empty maps are dropped', () => {
    expect(setOverride('dark-3d', 'color.accent', '#00ff00', store)).toEqual({ 'color.accent': '#00ff00' });
    setOverride('dark-3d', 'space.1', 'x'.repeat(201), store);
    expect(readOverrides(store)).toEqual({ 'dark-3d': { 'color.accent': '#00ff00' } });
    expect(clearOverride('dark-3d', 'color.accent', store)).toEqual({});
    expect(readOverrides(store)).toEqual({});
    expect(setAllOverrides('infernal', { 'color.accent': '#111', junk: 1 }, store)).toEqual({ 'color.accent': '#111' });
    expect(setAllOverrides('infernal', { junk: 1 }, store)).toEqual({});
    expect(store.getItem('vorel.skin.overrides')).toBe('{}');
    store.setItem('vorel.skin.overrides', '{not json');
    expect(readOverrides(store)).toEqual({});
  });
});

describe('installed skins', () => {
  it('writes a rule of the safe declarations only', () => {
    const css = installedSkinCss({
      id: 'acme.neon',
      name: 'Neon',
      version: '1.0.0',
      theme: 'light',
      tokens: { 'color.accent': '#0f0', 'color.bg.base': 'red;} body{display:none', 'radius.sm': 'url(x) @import', bogus: '#fff', 'space.1': 'a\\b' },
      css: '  .x { color: red }  ',
    });
    expect(css).toBe(':root[data-skin="acme.neon"] {\n  --color-accent: #0f0;\n  color-scheme: light;\n}\n.x { color: red }\n');
  });

  it.each([
    ['Bad ID', { 'color.accent': '#0f0' }],
    ['x"] body {', { 'color.accent': '#0f0' }],
    ['-lead', { 'color.accent': '#0f0' }],
    ['acme.ok', { 'color.accent': '<script>' }],
  ])('contributes nothing for id %s or only unsafe values', (id, tokens) => {
    expect(installedSkinCss({ id, name: 'n', version: '1', tokens, css: '   ' })).toBe('');
  });

  it('reads the cache defensively and picks hex swatches only', () => {
    store.setItem('vorel.skin.installed', JSON.stringify([
      { id: 'a', name: 'A', version: '2', tokens: { 'color.accent': '#123456', 'color.bg.base': 'red', n: 3 }, theme: 'sepia', css: 1 },
      { id: 'b', name: 'B', tokens: {} },
      'junk',
    ]));
    const list = readCachedInstalledSkins(store);
    expect(list).toEqual([{ id: 'a', name: 'A', version: '2', tokens: { 'color.accent': '#123456', 'color.bg.base': 'red' } }]);
    expect(installedToShellSkin(list[0])).toEqual({
      id: 'a', name: 'A', theme: 'dark', vibe: 'Installed skin · v2', installed: true,
      swatches: ['#101014', '#1a1a22', '#123456', '#123456', '#eee'],
    });
    store.setItem('vorel.skin.installed', '{"a":1}');
    expect(readCachedInstalledSkins(store)).toEqual([]);
  });

  it('falls back to the cache when the Core cannot list skins', async () => {
    store.setItem('vorel.skin.installed', JSON.stringify([{ id: 'c', name: 'C', version: '1', tokens: {} }]));
    const failing = { list: async () => ({ ok: false as const, error: "No handler registered for 'skins:list'" }) };
    expect((await syncInstalledSkins(failing, store)).map((s) => s.id)).toEqual(['c']);
    const answering = { list: async () => ({ ok: true as const, data: [{ id: 'd', name: 'D', version: '1', tokens: {} }] }) };
    expect((await syncInstalledSkins(answering, store)).map((s) => s.id)).toEqual(['d']);
    expect(JSON.parse(store.getItem('vorel.skin.installed')!)[0].id).toBe('d');
  });
});

describe('skin files', () => {
  it.each([
    ['vorel.skin.dark-3d.custom', 'vorel-skin-dark-3d-custom.vorel-skin'],
    ['', 'skin.vorel-skin'],
    ['  My Skin!! ', 'my-skin.vorel-skin'],
    ['---', 'skin.vorel-skin'],
  ])('file name of %j', (name, file) => expect(skinFileName(name)).toBe(file));

  it('exports and parses back to the same overrides', () => {
    const d = buildDescriptor('light-paper', { 'color.accent': '#123456', junk: 'x' });
    expect(d).toEqual({
      id: 'vorel.skin.light-paper.custom', name: 'Light Paper (custom)', version: '1.0.0', extends: 'light-paper',
      tokens: { 'color.accent': '#123456' }, theme: 'light',
    });
    const text = serializeSkin(d);
    expect(text.endsWith('}\n')).toBe(true);
    expect(Object.keys(JSON.parse(text))).toEqual(['id', 'name', 'version', 'extends', 'tokens', 'theme']);
    const back = parseSkinFile(text);
    expect(back.ok && back.overrides).toEqual({ 'color.accent': '#123456' });
    expect(back.ok && back.base).toBe('light-paper');
    expect(back.ok && back.fellBack).toBe(false);
  });

  it.each([
    ['{oops', 'Not a valid .vorel-skin file (could not parse JSON).'],
    ['[1,2]', 'Not a valid skin descriptor.'],
    ['"text"', 'Not a valid skin descriptor.'],
    ['{"tokens":{"made.up":"1"}}', 'No recognised skin tokens in this file.'],
    ['{"tokens":[1]}', 'No recognised skin tokens in this file.'],
  ])('refuses %s', (text, error) => expect(parseSkinFile(text)).toEqual({ ok: false, error }));

  it('applies an installed or unknown base onto dark-3d and counts dropped tokens', () => {
    const r = parseSkinFile(JSON.stringify({
      extends: 'acme.neon',
      tokens: { 'color.accent': '#1', 'radius.sm': '1px', 'space.1': '2px', a: '1', b: '2' },
    }));
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.base).toBe('dark-3d');
    expect(r.fellBack).toBe(true);
    expect(r.dropped).toEqual(['a', 'b']);
    expect(r.descriptor).toMatchObject({ id: 'dark-3d.imported', name: 'Imported skin', version: '1.0.0', theme: 'dark' });
  });
});
