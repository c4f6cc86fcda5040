import { describe, expect, it } from 'vitest';
import {
  adapterLabel,
  attachDescription,
  attachFor,
  checkDisabled,
  keepSelection,
  noteArgs,
  proofLines,
  readLevel,
  showsStatusRow,
  statusText,
  updateHint,
  versionLine,
} from '../src/settings/more/app-panels';

describe('diagnostics and feedback rules', () => {
  it.each([
    ['', []],
    ['   \t ', []],
    ['  disk full  ', ['disk full']],
  ])('note %j is sent as %j', (note, args) => expect(noteArgs(note)).toEqual(args));

  it.each([
    [true, 'diag-0123456789ab', true],
    [true, null, false],
    [true, '', false],
    [false, 'diag-0123456789ab', false],
  ])('toggle %s with reference %j attaches: %s', (toggle, ref, want) => expect(attachFor(toggle, ref)).toBe(want));

  it('describes the reference or its absence', () => {
    expect(attachDescription('diag-1')).toBe('Adds diag-1 to the form so the report and its logs connect.');
    expect(attachDescription(null)).toBe('None sent yet. Send one from Settings, Diagnostics first.');
  });

  it('reads only the three levels', () => {
    expect(['off', 'errors', 'verbose', 'Verbose', 1, null].map(readLevel)).toEqual(['off', 'errors', 'verbose', null, null, null]);
  });
});

describe('updates', () => {
  const source = { version: '1.2.3', officialBuild: false, platform: 'linux' };
  const linux = { version: '1.2.3', officialBuild: true, platform: 'linux' };
  const mac = { version: '1.2.3', officialBuild: true, platform: 'darwin' };
  const win = { version: '1.2.3', officialBuild: true, platform: 'win32' };

  it.each([
    [null, null, true],
    [source, 'This build was made from source and does not update itself. Rebuild it to update, or install an official build from the Vorel website.', false],
    [linux, 'This Linux build does not update itself yet. Download the new version from the Vorel website and install it in place of this one.', false],
    [mac, 'This Mac build does not update itself yet. Download the new version from the Vorel website and replace the app in Applications.', false],
    [win, 'Vorel checks when it opens and while you are using it.', true],
  ])('info %j: hint and status row', (info, hint, row) => {
    expect(updateHint(info)).toBe(hint);
    expect(showsStatusRow(info)).toBe(row);
  });

  it('names the build kind', () => {
    expect(versionLine(source)).toBe('Version 1.2.3 · Source build');
    expect(versionLine(win)).toBe('Version 1.2.3 · Official build');
  });

  it.each([
    [null, 'Check for the latest signed Vorel release.', false],
    [{ state: 'checking' }, 'Checking for updates…', true],
    [{ state: 'current' }, 'Vorel is up to date.', false],
    [{ state: 'available', version: '2.0.0' }, 'Update 2.0.0 found — checking its signature…', true],
    [{ state: 'pending', version: '2.0.0' }, 'Update 2.0.0 is being published. Vorel will download it once it is signed.', false],
    [{ state: 'downloading', percent: 7 }, 'Downloading update… 7%', true],
    [{ state: 'ready', version: '2.0.0' }, 'Update 2.0.0 is ready to install.', false],
    [{ state: 'error' }, 'Could not check for an update. Try again when you are connected.', false],
  ])('status %j', (status, text, disabled) => {
    expect(statusText(status)).toBe(text);
    expect(checkDisabled(status)).toBe(disabled);
  });
});

describe('engine compatibility', () => {
  const a = { id: 'a', displayName: 'Style A', sha256: '0123456789abcdef' };
  const b = { id: 'b', displayName: 'Style B', sha256: 'fedcba9876543210' };

  it('labels an adapter with twelve digits of its digest', () => expect(adapterLabel(a)).toBe('Style A — 0123456789ab…'));

  it.each([
    [[a, b], 'b', 'b'],
    [[a, b], 'gone', 'a'],
    [[a, b], '', 'a'],
    [[], 'a', ''],
  ])('selection over %j from %j is %j', (list, selected, want) => expect(keepSelection(list, selected)).toBe(want));

  it('writes the summary, "unavailable" for unknown memory', () => {
    const lines = proofLines({
      proofId: 'p1',
      selectedAdapter: 'style',
      empty: { adapters: [], startupMs: 1532, vramMb: null },
      loaded: { adapters: ['style'], startupMs: 1500, vramMb: 1532.25 },
      audio: { firstId: 'A', secondId: 'B' },
    });
    expect(lines.saved).toBe('Completed. Proof p1 was saved locally.');
    expect(lines.registry).toBe('Adapter registry: style. Empty root: 0; loaded root: 1. Startup: 1532 ms / 1500 ms.');
    expect(lines.memory).toBe('GPU memory: unavailable MB / 1532.25 MB. Same-blueprint comparison:');
    expect([lines.firstId, lines.secondId]).toEqual(['A', 'B']);
  });
});
