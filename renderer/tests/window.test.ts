import { describe, expect, it } from 'vitest';
import { mountedIndices, rowOffsets, visibleRange } from '../src/library/window';

const uniform = (count: number, h = 50) => rowOffsets(count, () => h);

describe('windowed list geometry', () => {
  it('row offsets are running sums of the heights (negative heights count as 0)', () => {
    expect([...rowOffsets(4, (i) => [10, 20, -5, 30][i])]).toEqual([0, 10, 30, 30, 60]);
    expect([...rowOffsets(0, () => 50)]).toEqual([0]);
  });

  // count, row height, scroll top, viewport height, overscan -> [start, end)
  it.each([
    ['top of a long list', 10000, 50, 0, 500, 0, [0, 10]],
    ['top with overscan', 10000, 50, 0, 500, 3, [0, 13]],
    ['middle, aligned to rows', 10000, 50, 5000, 500, 0, [100, 110]],
    ['middle, half rows at both edges', 10000, 50, 5025, 500, 0, [100, 111]],
    ['middle with overscan', 10000, 50, 5025, 500, 4, [96, 115]],
    ['the end', 10000, 50, 499500, 500, 2, [9988, 10000]],
    ['past the end (overscrolled)', 10000, 50, 600000, 500, 3, [9997, 10000]],
    ['list starts below the viewport', 10000, 50, -900, 500, 3, [0, 3]],
    ['list starts inside the viewport', 10000, 50, -300, 500, 1, [0, 5]],
    ['list shorter than the viewport', 4, 50, -100, 800, 6, [0, 4]],
    ['empty list', 0, 50, 0, 500, 6, [0, 0]],
    ['zero-height viewport at the top', 100, 50, 0, 0, 2, [0, 2]],
  ] as const)('%s', (_what, count, h, top, height, overscan, [start, end]) => {
    expect(visibleRange(uniform(count, h), top, height, overscan)).toEqual({ start, end });
  });

  // Blocks: the range starts on a block and spans whole blocks, so small scrolls leave it as it was.
  it.each([
    ['top', 0, [0, 24]],
    ['a row down: the same blocks', 44, [0, 24]],
    ['into the next block: still the same', 400, [0, 24]],
    ['a block further', 800, [8, 32]],
    ['middle', 5025, [96, 120]],
    ['the end (the last block is short)', 499500, [9984, 10000]],
  ] as const)('blocks of 8 rows: %s', (_what, top, [start, end]) => {
    expect(visibleRange(uniform(10000, 50), top, 500, 3, 8)).toEqual({ start, end });
  });

  it('rows of different heights: the range follows the measured tops', () => {
    // tops 0, 50, 150 (a row with a rename error), 200, 250 ... total 50 * 10 + 50
    const offsets = rowOffsets(10, (i) => (i === 1 ? 100 : 50));
    expect(visibleRange(offsets, 60, 100, 0)).toEqual({ start: 1, end: 3 });
    expect(visibleRange(offsets, 150, 50, 0)).toEqual({ start: 2, end: 3 });
    expect(visibleRange(offsets, 149, 2, 1)).toEqual({ start: 0, end: 4 });
  });

  it('the mounted rows are the range plus the pinned rows, ascending, each once', () => {
    expect(mountedIndices({ start: 10, end: 13 }, [], 100)).toEqual([10, 11, 12]);
    expect(mountedIndices({ start: 10, end: 13 }, [2, 11, 99], 100)).toEqual([2, 10, 11, 12, 99]);
    expect(mountedIndices({ start: 10, end: 13 }, [100, -1, 2.5, 50, 50], 100)).toEqual([10, 11, 12, 50]);
  });
});
