// The install sequence every plugin install of the page goes through (licence
// notices first), and the labels of a recommended setup choice.
import type { VerbResult } from '../core/renderer-prefs';
import { latestVersion, type CatalogEntry } from './catalog';

export const LICENCE_DECLINED = 'install cancelled';

export interface LicenceNotice {
  model: string;
  spdx: string;
  summary: string;
  termsUrl: string;
  revision: string;
}
export interface SetupChoice {
  engineId: string;
  stemsId: string | null;
  model: string;
  quantization: string;
  backend: 'cuda' | 'vulkan' | 'metal' | 'cpu';
  secondsPer30: number | null;
  measured: boolean;
  licenceNotice?: unknown;
}

/** The part of the bridge's `plugins` group an install needs. */
export interface PluginsApi {
  modelLicenses(id: string, version: string): Promise<VerbResult<unknown>>;
  acknowledgeModelLicense(id: string, version: string, model: string, revision: string): Promise<VerbResult<unknown>>;
  install(id: string, version: string): Promise<VerbResult<unknown>>;
}
export type AskLicence = (notices: LicenceNotice[]) => Promise<boolean>;

const BACKEND_LABELS: Record<string, string> = { cuda: 'NVIDIA CUDA', vulkan: 'Vulkan', metal: 'Apple Metal', cpu: 'Processor only' };
export const backendLabel = (choice: Pick<SetupChoice, 'backend'>) => BACKEND_LABELS[choice.backend] ?? choice.backend;

export function timeLabel(choice: Pick<SetupChoice, 'secondsPer30' | 'measured'>): string {
  const t = choice.secondsPer30;
  if (t === null || t === undefined) return 'Not measured on this kind of computer yet';
  let text: string;
  if (t < 60) text = `about ${t} seconds`;
  else {
    const m = Math.round(t / 60);
    text = `about ${m} ${m === 1 ? 'minute' : 'minutes'}`;
  }
  return text + ' per 30 seconds of music' + (choice.measured ? '' : ' (estimate)');
}

export async function installWithLicences(api: PluginsApi, id: string, version: string, ask: AskLicence): Promise<VerbResult<unknown>> {
  const r = await api.modelLicenses(id, version);
  if (!r.ok) return r;
  const notices = Array.isArray(r.data) ? (r.data as LicenceNotice[]) : [];
  if (notices.length) {
    if (!(await ask(notices))) return { ok: false, error: LICENCE_DECLINED };
    for (const n of notices) {
      const a = await api.acknowledgeModelLicense(id, version, n.model, n.revision);
      if (!a.ok) return a;
    }
  }
  return api.install(id, version);
}

export async function installChoice(
  api: PluginsApi,
  catalog: CatalogEntry[],
  installed: string[],
  choice: SetupChoice,
  ask: AskLicence,
): Promise<VerbResult<{ missing: string[] }>> {
  const missing: string[] = [];
  const packs = [choice.engineId, ...(choice.stemsId ? [choice.stemsId] : [])];
  for (const id of packs) {
    if (installed.includes(id)) continue;
    const version = latestVersion(catalog, id);
    if (version === null) {
      missing.push(id);
      continue;
    }
    const r = await installWithLicences(api, id, version, ask);
    if (!r.ok) return r;
  }
  return { ok: true, data: { missing } };
}
