// The Plugins view's plugin cards, built and patched as plain elements.
//
// A catalog lists a hundred plugins or more, and the view builds them all
// when it first opens. As components each card cost about 0.3 ms in a fresh
// page (effects, blocks and props for every part), most of the time the view
// took to show; as elements it is a few microseconds. The markup, roles and
// texts are those of a card component, styled by plugin-cards.css and the
// shared button and badge classes.
//
// Contract: `update` takes the cards in display order and brings the DOM in
// line, rebuilding only the parts of a card whose content changed, so a
// progress tick touches one bar and a focused button survives updates that
// keep it. Clicks reach `onAction` with the card's current row. Main thread
// only; `destroy` removes the listener and the cards.
import type { CatalogRow } from '../lib/catalog';
import type { CardAction, CardView, Transfer } from './format';
import { actionButton, badge, button, el, putPart, replaceKeepingFocus } from './dom';
import './plugin-cards.css';

export interface CardItem {
  row: CatalogRow;
  view: CardView;
  busy: boolean;
}

export interface CardList {
  update(items: readonly CardItem[]): void;
  destroy(): void;
}

interface Card {
  el: HTMLElement;
  row: CatalogRow;
  head: string;
  state: string;
  transfer: string;
  actions: string;
  busy: boolean | null;
}


export const cardHeadingId = (id: string) => `plugin-${id.replace(/[^a-zA-Z0-9_-]/g, '-')}`;

function buildHead(row: CatalogRow, v: CardView): HTMLElement {
  const head = el('div', 'head');
  const h = el('h3', 'name', row.name);
  h.id = cardHeadingId(row.id);
  head.append(h, el('span', 'kind', row.kind));
  if (v.dot) {
    const dot = el('span', `dot ${v.dot.cls}`);
    dot.title = v.dot.title;
    dot.setAttribute('role', 'img');
    dot.setAttribute('aria-label', v.dot.title);
    head.append(dot);
  }
  return head;
}

function buildState(v: CardView): HTMLElement {
  const state = el('div', 'state');
  state.append(el('span', undefined, v.state));
  if (v.update) state.append(badge(`update ${v.update}`, 'accent', 'subtle'));
  if (v.caps.length) {
    const caps = el('span', 'caps');
    caps.setAttribute('role', 'group');
    caps.setAttribute('aria-label', 'Audio analysis capabilities');
    for (const c of v.caps) caps.append(badge(c, 'neutral', 'outline'));
    state.append(caps);
  }
  return state;
}

function buildTransfer(row: CatalogRow, t: Transfer): HTMLElement {
  if (t.kind === 'status') {
    const p = el('p', 'transfer', t.text);
    p.setAttribute('role', 'status');
    return p;
  }
  const box = el('div', 'transfer');
  const bar = el('div', 'bar');
  bar.setAttribute('role', 'progressbar');
  bar.setAttribute('aria-label', `Download of ${row.name}`);
  bar.setAttribute('aria-valuemin', '0');
  bar.setAttribute('aria-valuemax', '100');
  bar.append(el('span'));
  box.append(bar, el('p', 'caption'));
  patchBar(box, t);
  return box;
}

// A running bar is updated in place so its width eases from tick to tick.
function patchBar(box: HTMLElement, t: Extract<Transfer, { kind: 'bar' }>) {
  const bar = box.firstElementChild as HTMLElement;
  const fill = bar.firstElementChild as HTMLElement;
  bar.classList.toggle('indeterminate', t.percent === null);
  if (t.percent === null) {
    bar.removeAttribute('aria-valuenow');
    fill.style.width = '';
  } else {
    bar.setAttribute('aria-valuenow', String(t.percent));
    fill.style.width = `${t.percent}%`;
  }
  (box.lastElementChild as HTMLElement).textContent = t.caption;
}

function buildActions(v: CardView, busy: boolean): HTMLElement {
  const actions = el('div', 'actions');
  if (v.note) actions.append(el('p', 'note', v.note));
  for (const a of v.actions) actions.append(button(a.label, a.variant, a.kind, busy && a.kind !== 'cancel'));
  return actions;
}

const headKey = (row: CatalogRow, v: CardView) => `${row.name}\n${row.kind}\n${v.dot?.cls ?? ''}\n${v.dot?.title ?? ''}`;
const stateKey = (v: CardView) => `${v.state}\n${v.update ?? ''}\n${v.caps.join(',')}`;
const transferKey = (t: Transfer | null) => (t === null ? '' : t.kind === 'status' ? `s${t.text}` : 'bar');
const actionsKey = (v: CardView) => `${v.note ?? ''}\n${v.actions.map((a) => a.kind).join(',')}`;

// Cards go in groups of CHUNK, each group skipped as a whole by the browser
// while it is off screen (plugin-cards.css): one visibility check per group
// rather than per card, and none of a hidden group's cards styled or laid out.
const CHUNK = 8;

// Cards left at the end of a group belong elsewhere now (moved into a later
// group, or removed by the caller's sweep): take them out of this one.
function removeAndNext(node: ChildNode): ChildNode | null {
  const next = node.nextSibling;
  node.remove();
  return next;
}

export function createCardList(host: HTMLElement, onAction: (kind: CardAction, row: CatalogRow) => void): CardList {
  const cards = new Map<string, Card>();
  const chunks: HTMLElement[] = [];

  const onClick = (e: MouseEvent) => {
    const button = actionButton(e);
    const id = (button?.closest('article') as HTMLElement | null)?.dataset.id;
    const card = id === undefined ? undefined : cards.get(id);
    if (button && card) onAction(button.dataset.action as CardAction, card.row);
  };
  host.addEventListener('click', onClick);

  function patch(card: Card, { row, view: v, busy }: CardItem) {
    const article = card.el;
    card.row = row;
    const head = article.firstElementChild as HTMLElement;
    const state = head.nextElementSibling as HTMLElement;
    const actions = article.lastElementChild as HTMLElement;
    const hk = headKey(row, v);
    if (hk !== card.head) {
      head.replaceWith(buildHead(row, v));
      card.head = hk;
    }
    const sk = stateKey(v);
    if (sk !== card.state) {
      state.replaceWith(buildState(v));
      card.state = sk;
    }
    const tk = transferKey(v.transfer);
    const current = article.children.length === 4 ? (article.children[2] as HTMLElement) : null;
    if (tk !== card.transfer) {
      putPart(article, current, v.transfer ? buildTransfer(row, v.transfer) : null, actions);
      card.transfer = tk;
    } else if (current && v.transfer?.kind === 'bar') {
      patchBar(current, v.transfer);
    }
    const ak = actionsKey(v);
    if (ak !== card.actions) {
      replaceKeepingFocus(actions, buildActions(v, busy));
      card.actions = ak;
      card.busy = busy;
    } else if (busy !== card.busy) {
      for (const b of actions.querySelectorAll('button')) b.disabled = busy && b.dataset.action !== 'cancel';
      card.busy = busy;
    }
    article.classList.toggle('dim', busy);
  }

  function build(item: CardItem): Card {
    const { row, view: v, busy } = item;
    const article = el('article', 'card catalog-card plugin-card');
    article.dataset.id = row.id;
    article.setAttribute('aria-labelledby', cardHeadingId(row.id));
    article.classList.toggle('dim', busy);
    article.append(buildHead(row, v), buildState(v));
    if (v.transfer) article.append(buildTransfer(row, v.transfer));
    article.append(buildActions(v, busy));
    return {
      el: article, row, head: headKey(row, v), state: stateKey(v), transfer: transferKey(v.transfer), actions: actionsKey(v), busy,
    };
  }

  return {
    update(items) {
      const keep = new Set<string>();
      let chunk = -1;
      let box: HTMLElement | null = null;
      let at: ChildNode | null = null;
      items.forEach((item, i) => {
        if (i % CHUNK === 0) {
          // Close the previous group: whatever still follows there moved or went away.
          while (at) at = removeAndNext(at);
          chunk++;
          box = (chunks[chunk] ??= host.appendChild(el('div', 'plugin-card-group')));
          at = box.firstChild;
        }
        keep.add(item.row.id);
        let card = cards.get(item.row.id);
        if (card) patch(card, item);
        else {
          card = build(item);
          cards.set(item.row.id, card);
        }
        if (card.el === at) at = at.nextSibling;
        else box!.insertBefore(card.el, at);
      });
      while (at) at = removeAndNext(at);
      for (const extra of chunks.splice(chunk + 1)) extra.remove();
      for (const [id, card] of cards) {
        if (!keep.has(id)) {
          card.el.remove();
          cards.delete(id);
        }
      }
    },
    destroy() {
      host.removeEventListener('click', onClick);
      for (const group of chunks) group.remove();
      chunks.length = 0;
      cards.clear();
    },
  };
}
