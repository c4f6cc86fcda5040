import { describe, expect, it } from 'vitest';
import {
  DEFAULT_LIBRARY_DISPLAY,
  DEFAULT_PLAYER_DISPLAY,
  readDisplayPreferences,
  writeLibraryDisplayPreferences,
  writePlayerDisplayPreferences,
} from '../src/lib/display';
import { MemoryStorage } from './support';

describe('display preferences', () => {
  it.each(['not json', '[1]', '42', 'null'])('stored %s reads as defaults', (text) => {
    const s = new MemoryStorage();
    s.setItem('vorel.display.v1', text);
    expect(readDisplayPreferences(s)).toEqual({ version: 1, player: DEFAULT_PLAYER_DISPLAY, library: DEFAULT_LIBRARY_DISPLAY });
  });

  it('cleans field by field', () => {
    const s = new MemoryStorage();
    s.setItem('vorel.display.v1', JSON.stringify({
      player: { playbackRate: 1.3, waveformMode: 'mirrored', showVolume: 'no', extra: 1 },
      library: { sortOrder: 'size', showSeed: 'yes', showDate: false },
    }));
    const d = readDisplayPreferences(s);
    expect(d.player).toEqual({ ...DEFAULT_PLAYER_DISPLAY, waveformMode: 'mirrored' });
    expect(d.library).toEqual({ ...DEFAULT_LIBRARY_DISPLAY, showDate: false });
  });

  it('each half writes only itself, in key order', () => {
    const s = new MemoryStorage();
    writePlayerDisplayPreferences({ ...DEFAULT_PLAYER_DISPLAY, playbackRate: 1.5 }, s);
    writeLibraryDisplayPreferences({ ...DEFAULT_LIBRARY_DISPLAY, sortOrder: 'bpm' }, s);
    const stored = JSON.parse(s.getItem('vorel.display.v1')!);
    expect(Object.keys(stored)).toEqual(['version', 'player', 'library']);
    expect(stored.player.playbackRate).toBe(1.5);
    expect(stored.library.sortOrder).toBe('bpm');
    expect(Object.keys(stored.player)).toEqual(Object.keys(DEFAULT_PLAYER_DISPLAY));
    const broken = { getItem: () => null, setItem: () => { throw new Error('quota'); } };
    expect(() => writeLibraryDisplayPreferences(DEFAULT_LIBRARY_DISPLAY, broken)).not.toThrow();
  });
});
