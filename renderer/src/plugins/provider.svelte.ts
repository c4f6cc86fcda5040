// A processor provider card's state: choosing it as a capability's default
// (through the private-evaluation disclosure when the provider needs an
// acknowledgement it does not have yet), its details dialog, and its errors.
// Page thread only; lives as long as its card.
import type { VerbResult } from '../core/renderer-prefs';
import { needsAcknowledgement } from '../library/detail.svelte';
import type { ProcessorSettingsView, ProviderView } from './format';

export const NOT_INSTALLED = 'This processor is no longer installed.';

type Call = (...args: unknown[]) => Promise<VerbResult<unknown>>;
export interface ProcessorsApi { setDefault: Call; detail: Call; acknowledge: Call }

export interface ProviderDetail {
  name?: string;
  version?: string;
  runtime?: string;
  capabilities?: string[];
  author?: string;
  codeLicense?: string;
  evaluation?: {
    modelLicense?: string;
    distribution?: string;
    upstreamRevision?: string;
    noticePath?: string;
    dependencyLicenses?: string[];
    releaseBlocker?: string;
    acknowledgement?: string;
    termsUrl?: string;
    codeLicense?: string;
  } | null;
}

async function call(f: () => Promise<VerbResult<unknown>>): Promise<VerbResult<unknown>> {
  try {
    return await f();
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
}

export function createProviderSelection(
  provider: () => ProviderView,
  api: () => ProcessorsApi,
  onSettings: (settings: ProcessorSettingsView) => void,
) {
  let saving = $state(false);
  let loadingDetail = $state(false);
  let error = $state<string | null>(null);
  let detail = $state.raw<ProviderDetail | null>(null);
  let pending = $state<string | null>(null);

  async function select(capability: string) {
    saving = true;
    error = null;
    const r = await call(() => api().setDefault(capability, provider().id));
    saving = false;
    if (r.ok) onSettings(r.data as ProcessorSettingsView);
    else error = r.error;
  }

  async function loadDetail(): Promise<boolean> {
    loadingDetail = true;
    error = null;
    const r = await call(() => api().detail(provider().id));
    loadingDetail = false;
    if (!r.ok) {
      error = r.error;
      return false;
    }
    if (!r.data) {
      error = NOT_INSTALLED;
      return false;
    }
    detail = r.data as ProviderDetail;
    return true;
  }

  return {
    get saving() { return saving; },
    get loadingDetail() { return loadingDetail; },
    get error() { return error; },
    /** The open dialog's detail; none while closed. */
    get detail() { return detail; },
    /** The capability waiting on the disclosure; none in plain mode. */
    get pending() { return pending; },
    async requestSelection(capability: string) {
      const p = provider();
      if (needsAcknowledgement(p) && !p.acknowledged) {
        pending = capability;
        if (!(await loadDetail())) pending = null;
        return;
      }
      await select(capability);
    },
    async showDetail() {
      pending = null;
      await loadDetail();
    },
    async confirm() {
      error = null;
      const r = await call(() => api().acknowledge(provider().id));
      if (!r.ok) {
        error = r.error;
        return;
      }
      onSettings(r.data as ProcessorSettingsView);
      const capability = pending;
      detail = null;
      pending = null;
      if (capability) await select(capability);
    },
    close() {
      detail = null;
      pending = null;
    },
  };
}
