// The style picker's state: the library's records, the engine's loaded
// names, the search text, the one restart at a time, and the rule that clears
// a remixed style the computer no longer has. One per picker; page thread.
import { pickerEntries, type AdapterRecord, type PickerEntry } from './styles';

type Answer = { ok: true; data: unknown } | { ok: false; error: string };
export interface PickerBridge {
  adapters: { list(): Promise<Answer> };
  perf: { restartEngine(): Promise<Answer> };
}
/** The part of the Create form's steering the picker edits. */
export interface StyleSteering {
  adapter: string;
  adapterScale: number | null;
}

export const STALE_STYLE_NOTE = 'The style this take used is no longer in your library — continuing without a style.';

export class StylePickerModel {
  records = $state<AdapterRecord[]>([]);
  /** The engine runtime's loaded names; null while the engine info has no runtime. */
  live = $state<string[] | null>(null);
  search = $state('');
  restarting = $state(false);
  note = $state<string | null>(null);

  constructor(
    private readonly bridge: () => PickerBridge,
    private readonly steering: StyleSteering,
  ) {}

  /** Every entry, whatever the search. */
  get all(): PickerEntry[] {
    return pickerEntries(this.records, this.live, '');
  }
  /** The rows the list shows. */
  get shown(): PickerEntry[] {
    return pickerEntries(this.records, this.live, this.search);
  }
  get current(): PickerEntry | null {
    const a = this.steering.adapter;
    return a ? (this.all.find((e) => e.name === a) ?? null) : null;
  }

  /** Reads the library; a failure keeps what was there. */
  async load(): Promise<void> {
    try {
      const r = await this.bridge().adapters.list();
      if (r.ok && Array.isArray(r.data)) this.records = r.data as AdapterRecord[];
    } catch {
      // The earlier list stays.
    }
  }

  /** Clears a style that is neither in the library nor loaded, once both are known. */
  reconcile(): void {
    const a = this.steering.adapter;
    if (!a || this.live === null || this.records.length === 0) return;
    if (this.all.some((e) => e.name === a) || this.live.includes(a)) return;
    this.steering.adapter = '';
    this.steering.adapterScale = null;
    this.note = STALE_STYLE_NOTE;
  }

  /** Chooses a style (a loaded one only) or none; the scale stays for a style. */
  choose(entry: PickerEntry | null): boolean {
    if (entry && !entry.loaded) return false;
    if (entry) {
      this.steering.adapter = entry.name;
    } else {
      this.steering.adapter = '';
      this.steering.adapterScale = null;
    }
    this.note = null;
    return true;
  }

  async restart(): Promise<void> {
    if (this.restarting) return;
    this.restarting = true;
    try {
      await this.bridge().perf.restartEngine();
    } catch {
      // Its answer is not read.
    } finally {
      this.restarting = false;
    }
  }
}
