// The geometry of a windowed list: which rows to mount for a scroll position.
// Pure functions; the list component measures and renders.

/** A half-open range of row indices [start, end). */
export interface RowRange {
  start: number;
  end: number;
}

/**
 * Row tops: `offsets[i]` is the top of row i in list coordinates, and
 * `offsets[count]` the height of the whole list.
 */
export function rowOffsets(count: number, heightOf: (index: number) => number): Float64Array {
  const offsets = new Float64Array(count + 1);
  for (let i = 0; i < count; i++) offsets[i + 1] = offsets[i] + Math.max(0, heightOf(i));
  return offsets;
}

/** The last row whose top lies strictly before `y` (0 when none does). */
function rowBefore(offsets: ArrayLike<number>, y: number): number {
  let lo = 0;
  let hi = offsets.length - 2;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] < y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/**
 * The rows to mount when the viewport shows list coordinates [top, top + height):
 * every row that overlaps it, plus `overscan` rows on each side. A list wholly
 * below the viewport mounts its first `overscan` rows, one wholly above it its last
 * (so the rows next to the viewport are ready when it scrolls in). With `block` > 1
 * the range starts at a multiple of `block` and spans whole blocks, so it moves in
 * steps of a block: while scrolling, most frames mount nothing and a few mount a block.
 */
export function visibleRange(offsets: ArrayLike<number>, top: number, height: number, overscan: number, block = 1): RowRange {
  const r = overscanRange(offsets, top, height, overscan);
  if (block <= 1 || r.end <= r.start) return r;
  const count = offsets.length - 1;
  // The start snaps down to a block; the length covers the rows wanted from any
  // start within that block, so both ends move together, once per block scrolled.
  const start = Math.floor(r.start / block) * block;
  const length = Math.ceil((r.end - r.start + block - 1) / block) * block;
  return { start, end: Math.min(count, start + length) };
}

function overscanRange(offsets: ArrayLike<number>, top: number, height: number, overscan: number): RowRange {
  const count = offsets.length - 1;
  if (count <= 0) return { start: 0, end: 0 };
  const total = offsets[count];
  const from = Math.max(0, top);
  const to = Math.min(total, top + Math.max(0, height));
  if (to <= from) {
    if (top + height <= 0 || total === 0) return { start: 0, end: Math.min(count, overscan) };
    return { start: Math.max(0, count - overscan), end: count };
  }
  const first = rowBefore(offsets, from + 1e-6);
  const last = rowBefore(offsets, to);
  return { start: Math.max(0, first - overscan), end: Math.min(count, last + 1 + overscan) };
}

/** The indices to mount: the range plus the pinned rows (e.g. the one holding focus), ascending, each once. */
export function mountedIndices(range: RowRange, pinned: readonly number[], count: number): number[] {
  const out: number[] = [];
  for (let i = range.start; i < range.end; i++) out.push(i);
  const extra = pinned.filter((i) => Number.isInteger(i) && i >= 0 && i < count && (i < range.start || i >= range.end));
  if (!extra.length) return out;
  return [...new Set([...out, ...extra])].sort((a, b) => a - b);
}
