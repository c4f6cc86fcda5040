import { createRawSnippet } from 'svelte';
import { render } from 'svelte/server';
import { describe, expect, it } from 'vitest';
import Dialog from '../src/components/Dialog.svelte';
import { DialogStack, trapTarget } from '../src/lib/dialog';

const html = (text: string) => createRawSnippet(() => ({ render: () => text }));

describe('the dialog stack', () => {
  it('only the last opened dialog is on top, and closing out of order keeps the rest', () => {
    const s = new DialogStack<string>();
    expect(s.isTop('a')).toBe(false);
    s.push('a');
    s.push('b');
    expect([s.isTop('a'), s.isTop('b')]).toEqual([false, true]);
    s.remove('a');
    expect([s.isTop('b'), s.size]).toEqual([true, 1]);
    s.remove('a');
    expect(s.size).toBe(1);
    s.remove('b');
    expect([s.isTop('b'), s.size]).toEqual([false, 0]);
  });
});

describe('the focus trap', () => {
  // count, focused index, Shift -> index to focus (null: the browser's own move)
  it.each([
    ['Tab from the panel goes to the first', 3, -1, false, 0],
    ['Shift+Tab from the panel goes to the last', 3, -1, true, 2],
    ['Tab on the last wraps to the first', 3, 2, false, 0],
    ['Shift+Tab on the first wraps to the last', 3, 0, true, 2],
    ['Tab in the middle is the browser\'s', 3, 1, false, null],
    ['Shift+Tab in the middle is the browser\'s', 3, 1, true, null],
    ['a single control keeps the focus', 1, 0, false, 0],
    ['nothing to focus keeps it on the panel', 0, -1, false, -1],
  ] as const)('%s', (_what, count, current, back, want) => {
    expect(trapTarget(count, current, back)).toBe(want);
  });
});

describe('the dialog frame', () => {
  const onClose = () => {};

  it('is a modal dialog named by its heading, with the close button, eyebrow, body and action row in order', () => {
    const { body } = render(Dialog, {
      props: {
        title: 'Read before downloading Acme',
        eyebrow: 'Model licence',
        closeLabel: 'Close licence notice',
        onClose,
        children: html('<p class="b">Body</p>'),
        actions: html('<button>Cancel</button>'),
      },
    });
    expect(body).toMatch(/role="dialog"/);
    expect(body).toMatch(/aria-modal="true"/);
    const id = /aria-labelledby="([^"]+)"/.exec(body)?.[1];
    expect(id).toBeTruthy();
    expect(body).toContain(`<h2 id="${id}"`);
    expect(body).toMatch(/>Read before downloading Acme<\/h2>/);
    const order = ['aria-label="Close licence notice"', '>Model licence<', '>Read before downloading Acme<', 'Body', 'class="actions', 'Cancel'].map(
      (t) => body.indexOf(t),
    );
    expect(order.every((at) => at >= 0)).toBe(true);
    expect([...order].sort((a, b) => a - b)).toEqual(order);
    expect(body).toMatch(/--dialog-width: 520px/);
  });

  it('a label names it instead of the heading; no close button or action row unless asked', () => {
    const { body } = render(Dialog, {
      props: { title: 'Community trainings', label: 'Browse community trainings', width: 760, onClose, children: html('<p>x</p>') },
    });
    expect(body).toMatch(/aria-label="Browse community trainings"/);
    expect(body).not.toMatch(/aria-labelledby/);
    expect(body).not.toMatch(/class="close/);
    expect(body).not.toMatch(/class="actions/);
    expect(body).toMatch(/--dialog-width: 760px/);
  });

  it('two dialogs get different heading ids', () => {
    const ids = [0, 1].map(() => /aria-labelledby="([^"]+)"/.exec(render(Dialog, { props: { title: 't', onClose, children: html('<p>x</p>') } }).body)?.[1]);
    expect(ids[0]).not.toBe(ids[1]);
  });
});
