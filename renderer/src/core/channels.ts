// The bridge's method table: each group's verb methods (called with their
// arguments in order) and event methods. Shared by the bridge builder and the
// `Vorel` type the page's components call through.
import type { VerbResult } from './renderer-prefs';

export const VERB_METHODS = {
  app: { getInfo: 'app:getInfo' },
  storage: { location: 'storage:location', chooseLocation: 'storage:choose-location', restartToApply: 'storage:restart-to-apply' },
  window: { minimize: 'window:minimize', toggleMaximize: 'window:toggleMaximize', isMaximized: 'window:isMaximized', close: 'window:close' },
  update: { getStatus: 'update:get-status', checkNow: 'update:check-now', install: 'update:install' },
  catalog: { list: 'catalog:list' },
  plugins: {
    listInstalled: 'plugins:list', install: 'plugins:install', installQueue: 'plugins:install-queue',
    cancelInstall: 'plugins:cancel-install', rollback: 'plugins:rollback', remove: 'plugins:remove', health: 'plugins:health',
    modelLicenses: 'plugins:model-licenses', acknowledgeModelLicense: 'plugins:acknowledge-model-license',
    modelLicenseLog: 'plugins:model-license-log',
  },
  setup: { view: 'setup:view', resetToRecommended: 'setup:reset-to-recommended' },
  adapters: {
    list: 'adapters:list', importFromDialog: 'adapters:import-from-dialog', remove: 'adapters:remove', reveal: 'adapters:reveal',
    offers: 'adapters:offers', installOffer: 'adapters:install-offer', runCompatibilityProof: 'adapters:run-compatibility-proof',
    revealCompatibilityProof: 'adapters:reveal-compatibility-proof',
  },
  skins: { list: 'skins:list' },
  engine: { info: 'engine:info', list: 'engine:list', select: 'engine:select', retryGpu: 'engine:retry-gpu' },
  queue: {
    snapshot: 'queue:snapshot', enqueue: 'queue:enqueue', compare: 'queue:compare', edit: 'queue:edit', move: 'queue:move',
    duplicate: 'queue:duplicate', remove: 'queue:remove', pause: 'queue:pause', resume: 'queue:resume', cancel: 'queue:cancel',
    clear: 'queue:clear', reveal: 'queue:reveal', discardComparison: 'queue:discard-comparison',
  },
  library: {
    list: 'library:list', detail: 'library:detail', rename: 'library:rename', rate: 'library:rate', folders: 'library:folders',
    folderCreate: 'library:folder-create', folderRename: 'library:folder-rename', folderRemove: 'library:folder-remove',
    moveToFolder: 'library:move-to-folder', remove: 'library:remove', reveal: 'library:reveal', dragOut: 'library:dragOut',
    prompts: 'library:prompts', promptStar: 'library:prompt-star', promptRemove: 'library:prompt-remove',
    promptsClear: 'library:prompts-clear', analysis: 'library:analysis', mediaObserved: 'library:media-observed',
  },
  processors: {
    settings: 'processors:settings', detail: 'processors:detail', acknowledge: 'processors:acknowledge',
    setDefault: 'processors:set-default', results: 'processors:results', benchmarks: 'processors:benchmarks',
    benchmark: 'processors:benchmark', exportBenchmark: 'processors:export-benchmark', retry: 'processors:retry',
    analyze: 'processors:analyze',
  },
  stems: {
    snapshot: 'stems:snapshot', setSettings: 'stems:set-settings', track: 'stems:track', split: 'stems:split',
    cancel: 'stems:cancel', remove: 'stems:remove', reveal: 'stems:reveal', dragOut: 'stems:drag-out', exportSet: 'stems:export',
  },
  cloudProviders: {
    snapshot: 'cloud-providers:snapshot', saveKey: 'cloud-providers:save-key', removeKey: 'cloud-providers:remove-key',
    test: 'cloud-providers:test', refreshModels: 'cloud-providers:refresh-models', setEnabled: 'cloud-providers:set-enabled',
    acknowledgeConsent: 'cloud-providers:acknowledge-consent', setTask: 'cloud-providers:set-task',
    setDefault: 'cloud-providers:set-default',
  },
  textAssist: { options: 'text-assist:options', generate: 'text-assist:generate', cancel: 'text-assist:cancel' },
  localModel: {
    snapshot: 'local-model:snapshot', configure: 'local-model:configure', setEnabled: 'local-model:set-enabled',
    test: 'local-model:test',
  },
  feedback: { lastDiagRef: 'feedback:last-diag-ref', open: 'feedback:open' },
  diag: { getLevel: 'diag:getLevel', setLevel: 'diag:setLevel', send: 'diag:send' },
  perf: { info: 'perf:info', set: 'perf:set', restartEngine: 'perf:restartEngine' },
  engineActions: { probe: 'engine:actions-probe', evidence: 'engine:actions-evidence' },
  resource: { state: 'resource:state' },
  training: {
    packState: 'training:packState', preflight: 'training:preflight', scanFolder: 'training:scanFolder',
    visibility: 'training:visibility', reserveName: 'training:reserveName', start: 'training:start', list: 'training:list',
    cancel: 'training:cancel', resume: 'training:resume', deleteJob: 'training:deleteJob', retryUpload: 'training:retryUpload',
  },
  styles: { index: 'styles:index', download: 'styles:download', remove: 'styles:remove' },
} as const;

/** Event methods; `window:maximize-change` comes from the shell, the rest from the Core's event stream. */
export const EVENT_METHODS = {
  window: { onMaximizeChange: 'window:maximize-change' },
  update: { onStatus: 'update:status' },
  plugins: { onInstallProgress: 'plugins:install-progress', onInstallQueue: 'plugins:install-queue' },
  adapters: {
    onInstallProgress: 'adapters:install-progress',
    onCompatibilityProofProgress: 'adapters:compatibility-proof-progress',
  },
  queue: { onSnapshot: 'queue:snapshot' },
  resource: { onState: 'resource:state' },
  training: { onProgress: 'training:progress', onJobs: 'training:jobs' },
  styles: { onDownloadProgress: 'styles:download-progress' },
} as const;

type Verbs = typeof VERB_METHODS;
type Events = typeof EVENT_METHODS;
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Call = (...args: any[]) => Promise<VerbResult<any>>;
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type On = (cb: (payload: any) => void) => () => void;

/** The bridge object installed as `window.vorel`. */
export type Vorel = {
  [G in keyof Verbs]: { [M in keyof Verbs[G]]: Call } & (G extends keyof Events
    ? { [E in keyof Events[G]]: On }
    : unknown);
};
