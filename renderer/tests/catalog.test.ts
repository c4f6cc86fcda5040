import { describe, expect, it } from 'vitest';
import {
  buildRows,
  compareSemver,
  describePlatform,
  effectivePlatforms,
  isInstalled,
  isRollbackable,
  isUpdatable,
  latestVersion,
  matchesPlatform,
  platformSupportError,
} from '../src/lib/catalog';
import { clampThreads, clockText, boundaryStart, probeSummary } from '../src/lib/perf';
import { installChoice, installWithLicences, LICENCE_DECLINED, timeLabel, type PluginsApi, type SetupChoice } from '../src/lib/setup';
import { mediaUrl, safeHref } from '../src/lib/media';

describe('versions', () => {
  it.each([
    ['1.2.0-rc.1', '1.2.0', -1],
    ['1.10.0', '1.9.9', 1],
    ['1.2', '1.2.0', -1],
    ['1.2.0', '1.2.0', 0],
    ['2.0.0-b', '2.0.0-a', 1],
  ])('%s vs %s', (a, b, sign) => expect(Math.sign(compareSemver(a, b))).toBe(sign));

  it('latest version of an id', () => {
    const cat = [{ id: 'a', version: '1.9.0' }, { id: 'a', version: '1.10.0' }, { id: 'b', version: '3.0.0' }];
    expect(latestVersion(cat, 'a')).toBe('1.10.0');
    expect(latestVersion(cat, 'z')).toBeNull();
  });
});

describe('platforms', () => {
  const mac = { os: 'darwin', arch: 'arm64' };
  const linux = { os: 'linux', arch: 'x64' };
  it('matches and describes', () => {
    expect(matchesPlatform(undefined, mac)).toBe(true);
    expect(matchesPlatform(['linux'], linux)).toBe(true);
    expect(matchesPlatform(['win32-x64'], linux)).toBe(false);
    expect(['darwin-arm64', 'darwin-x64', 'win32-x64', 'linux', 'beos-ppc'].map(describePlatform))
      .toEqual(['macOS (Apple Silicon)', 'macOS (Intel)', 'Windows x64', 'Linux', 'beos ppc']);
  });
  it.each([
    [{ platforms: ['darwin'] }, ['darwin']],
    [{}, null],
    [{ executable: { bin: 'server.MJS' } }, null],
    [{ executable: { bin: 'engine', platforms: { 'linux-x64': { bin: 'engine' } } } }, null],
    [{ executable: { bin: 'engine.exe' } }, ['linux-x64']],
  ])('effective platforms of %j', (m, expected) => expect(effectivePlatforms(m)).toEqual(expected));
  it('says why a pack cannot run here', () => {
    expect(platformSupportError({ name: 'Engine', version: '1.0.0', platforms: ['win32-x64'] }, mac))
      .toBe('Engine 1.0.0 is available for Windows x64 only; this computer is macOS (Apple Silicon).');
    expect(platformSupportError({ name: 'E', version: '1', executable: { bin: 'x.mjs' } }, mac)).toBeNull();
  });
});

describe('catalog rows', () => {
  it('merges catalog and installed plugins, sorted by name', () => {
    const rows = buildRows(
      [
        { id: 'zeta', name: 'Zeta', kind: 'engine', version: '1.0.0', capabilities: ['bpm-detect', 'other'] },
        { id: 'zeta', name: 'Zeta', kind: 'engine', version: '1.1.0', capabilities: ['bpm-detect', 'key-detect'] },
        { id: 'alpha', name: 'alpha', version: '2.0.0', manifest: { platforms: ['win32-x64'] } },
      ],
      [
        { id: 'zeta', activeVersion: '1.0.0', installedVersions: ['1.0.0', '0.9.0'] },
        { id: 'local', activeVersion: '0.1.0', installedVersions: ['0.1.0'] },
      ],
      { os: 'linux', arch: 'x64' },
    );
    expect(rows.map((r) => r.id)).toEqual(['alpha', 'local', 'zeta']);
    const [alpha, local, zeta] = rows;
    expect(alpha.unavailable).toBe('alpha 2.0.0 is available for Windows x64 only; this computer is Linux x64.');
    expect(local).toMatchObject({ name: 'local', kind: 'plugin', latest: '0.1.0', unavailable: null });
    expect(zeta).toMatchObject({ latest: '1.1.0', analysisCapabilities: ['bpm-detect', 'key-detect'] });
    expect([isInstalled(alpha), isUpdatable(zeta), isRollbackable(zeta), isUpdatable(local)]).toEqual([false, true, true, false]);
  });
});

describe('setup', () => {
  const choice = (over: Partial<SetupChoice> = {}): SetupChoice => ({
    engineId: 'eng', stemsId: 'stems', model: 'M', quantization: 'q8', backend: 'cpu', secondsPer30: 42, measured: false, ...over,
  });

  it.each([
    [{ secondsPer30: 42, measured: false }, 'about 42 seconds per 30 seconds of music (estimate)'],
    [{ secondsPer30: 90, measured: true }, 'about 2 minutes per 30 seconds of music'],
    [{ secondsPer30: 60, measured: true }, 'about 1 minute per 30 seconds of music'],
    [{ secondsPer30: null, measured: true }, 'Not measured on this kind of computer yet'],
  ])('time label %j', (c, text) => expect(timeLabel(c)).toBe(text));

  function plugins(licences: Record<string, unknown[]>, fail: Record<string, string> = {}) {
    const calls: string[] = [];
    const api: PluginsApi = {
      modelLicenses: async (id, v) => (calls.push(`licences ${id}@${v}`), fail.licences ? { ok: false, error: fail.licences } : { ok: true, data: licences[id] ?? [] }),
      acknowledgeModelLicense: async (id, _v, model, rev) => (calls.push(`ack ${id} ${model} ${rev}`), fail.ack ? { ok: false, error: fail.ack } : { ok: true, data: null }),
      install: async (id, v) => (calls.push(`install ${id}@${v}`), fail.install === id ? { ok: false, error: 'disk full' } : { ok: true, data: null }),
    };
    return { api, calls };
  }
  const notice = { model: 'weights', spdx: 'CC-BY-NC-4.0', summary: 's', termsUrl: 'https://x', revision: 'r1' };
  const catalog = [{ id: 'eng', version: '1.0.0' }, { id: 'eng', version: '1.2.0' }, { id: 'stems', version: '0.3.0' }];

  it('acknowledges every notice before installing', async () => {
    const { api, calls } = plugins({ eng: [notice, { ...notice, model: 'w2', revision: 'r2' }] });
    expect(await installWithLicences(api, 'eng', '1.2.0', async () => true)).toEqual({ ok: true, data: null });
    expect(calls).toEqual(['licences eng@1.2.0', 'ack eng weights r1', 'ack eng w2 r2', 'install eng@1.2.0']);
  });

  it('a declined licence installs nothing', async () => {
    const { api, calls } = plugins({ eng: [notice] });
    expect(await installWithLicences(api, 'eng', '1', async () => false)).toEqual({ ok: false, error: LICENCE_DECLINED });
    expect(calls).toEqual(['licences eng@1']);
  });

  it('installs the missing packs at their latest version and reports the unpublished ones', async () => {
    const { api, calls } = plugins({});
    expect(await installChoice(api, catalog, ['stems'], choice(), async () => true)).toEqual({ ok: true, data: { missing: [] } });
    expect(calls).toEqual(['licences eng@1.2.0', 'install eng@1.2.0']);
    const second = plugins({});
    expect(await installChoice(second.api, [catalog[0]], [], choice(), async () => true)).toEqual({ ok: true, data: { missing: ['stems'] } });
  });

  it('stops at the first failure', async () => {
    const { api, calls } = plugins({}, { install: 'eng' });
    expect(await installChoice(api, catalog, [], choice(), async () => true)).toEqual({ ok: false, error: 'disk full' });
    expect(calls).toEqual(['licences eng@1.2.0', 'install eng@1.2.0']);
    const ack = plugins({ eng: [notice] }, { ack: 'refused' });
    expect(await installChoice(ack.api, catalog, [], choice(), async () => true)).toEqual({ ok: false, error: 'refused' });
    expect(ack.calls.some((c) => c.startsWith('install'))).toBe(false);
  });
});

describe('engine panels', () => {
  it.each([
    ['0', 1], ['', 1], ['99', 8], ['3.7', 3], ['abc', 1], ['-4', 1],
  ])('custom threads %j on 8 cores', (entered, n) => expect(clampThreads(entered, 8)).toBe(n));
  it('clock, boundary and summary', () => {
    expect([clockText(NaN), clockText(Infinity), clockText(2.345)]).toEqual(['0.0s', '0.0s', '2.3s']);
    expect([boundaryStart(10), boundaryStart(1)]).toEqual([8.5, 0]);
    expect(probeSummary({ sourceSec: 10, requestedExtendSec: 5, outputSec: 15.004, elapsedMs: 12345 }))
      .toBe('10s source + 5s requested extension returned 15.00s in 12.3s.');
  });
});

describe('addresses', () => {
  it('media through the proxy when given, else the scheme', () => {
    expect(mediaUrl('vorel-probe', 'source?run=5', { __VOREL_CORE__: { media: 'http://127.0.0.1:9/abc' } }))
      .toBe('http://127.0.0.1:9/abc/vorel-probe/source?run=5');
    expect(mediaUrl('vorel-track', 't1?load=2', { __VOREL_CORE__: { media: '' } })).toBe('vorel-track://t1?load=2');
    expect(mediaUrl('vorel-track', 't1', {})).toBe('vorel-track://t1');
  });
  it.each([
    ['https://example.org/terms', 'https://example.org/terms'],
    ['http://example.org', 'http://example.org/'],
    ['file:///etc/passwd', null],
    ['javascript:alert(1)', null],
    ['ms-settings:display', null],
    ['not a url', null],
  ])('link of %s', (href, expected) => expect(safeHref(href)).toBe(expected));
});
