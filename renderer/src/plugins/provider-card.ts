// The inside of an audio provider card, written as plain elements.
//
// The Plugins view opens with a provider card for each audio provider next to
// a hundred plugin cards; as a component with a block per badge and button a
// card cost the view about a millisecond when it first opened. The card's
// component (ProcessorProviderCard.svelte) keeps its article, its state and
// its dialog, and hands this body the view of each change.
//
// Contract: `update` brings the card in line, rebuilding only the parts whose
// content changed and keeping the keyboard on the same action's button.
// Clicks reach `onAction` with the button's action: "select:<capability>",
// "details", "update", "rollback", "remove" or "cancel". Main thread only;
// `destroy` removes the listener and the parts.
import { actionButton, badge, button, el, putPart } from './dom';
import './plugin-cards.css';

export interface ProviderCardView {
  name: string;
  headingLevel: 2 | 3;
  headingId: string;
  legal: { text: string; tone: 'warning' | 'success' };
  /** Display names of the capabilities, in the provider's order. */
  caps: { id: string; name: string; active: boolean }[];
  acknowledged: boolean;
  line: string;
  /** The queued or running update's line, and whether it offers Cancel. */
  queue: { text: string; cancel: boolean } | null;
  saving: boolean;
  loadingDetail: boolean;
  /** Which of Update, Roll back and Remove the card offers. */
  update: boolean;
  rollback: boolean;
  remove: boolean;
  busy: boolean;
  error: string | null;
}

export interface ProviderCardBody {
  update(view: ProviderCardView): void;
  destroy(): void;
}

function buildHead(v: ProviderCardView): HTMLElement {
  const head = el('div', 'head');
  const h = el(v.headingLevel === 2 ? 'h2' : 'h3', 'name', v.name);
  h.id = v.headingId;
  head.append(h, badge(v.legal.text, 'subtle caps', v.legal.tone));
  for (const c of v.caps) head.append(badge(c.name, 'neutral', 'outline'));
  if (v.acknowledged) head.append(badge('Acknowledged', 'success', 'subtle'));
  return head;
}

function buildStatus(q: NonNullable<ProviderCardView['queue']>): HTMLElement {
  const p = el('p', 'status', q.text);
  p.setAttribute('role', 'status');
  if (q.cancel) p.append(button('Cancel', 'secondary', 'cancel', false));
  return p;
}

function buildActions(v: ProviderCardView): HTMLElement {
  const actions = el('div', 'actions');
  for (const c of v.caps) {
    const b = button(c.active ? `${c.name} default` : `Select for ${c.name}`, c.active ? 'primary' : 'secondary', `select:${c.id}`, v.saving);
    b.setAttribute('aria-pressed', String(c.active));
    actions.append(b);
  }
  actions.append(button(v.loadingDetail ? 'Loading details…' : 'Details', 'ghost', 'details', v.loadingDetail));
  if (v.update) actions.append(button('Update', 'secondary', 'update', v.busy));
  if (v.rollback) actions.append(button('Roll back', 'secondary', 'rollback', v.busy));
  if (v.remove) actions.append(button('Remove', 'danger', 'remove', v.busy));
  return actions;
}

function buildError(text: string): HTMLElement {
  const p = el('p', 'error', text);
  p.setAttribute('role', 'alert');
  return p;
}

const headKey = (v: ProviderCardView) =>
  JSON.stringify([v.name, v.headingLevel, v.headingId, v.legal, v.caps.map((c) => c.name), v.acknowledged]);
const actionsKey = (v: ProviderCardView) =>
  JSON.stringify([v.caps, v.saving, v.loadingDetail, v.update, v.rollback, v.remove, v.busy]);

export function createProviderCardBody(article: HTMLElement, onAction: (action: string) => void): ProviderCardBody {
  // The parts in their order; a part that is absent is null.
  let head: HTMLElement | null = null;
  let line: HTMLElement | null = null;
  let status: HTMLElement | null = null;
  let actions: HTMLElement | null = null;
  let error: HTMLElement | null = null;
  const keys = { head: '', line: '', status: '', actions: '', error: '' };

  const onClick = (e: MouseEvent) => {
    const b = actionButton(e);
    if (b && article.contains(b)) onAction(b.dataset.action!);
  };
  article.addEventListener('click', onClick);
  const place = (current: HTMLElement | null, next: HTMLElement | null, before: Node | null) => putPart(article, current, next, before);

  return {
    update(v) {
      const hk = headKey(v);
      if (hk !== keys.head) {
        head = place(head, buildHead(v), article.firstChild);
        keys.head = hk;
      }
      if (v.line !== keys.line) {
        line = place(line, el('p', 'line', v.line), head!.nextSibling);
        keys.line = v.line;
      }
      const sk = v.queue ? JSON.stringify(v.queue) : '';
      if (sk !== keys.status) {
        status = place(status, v.queue ? buildStatus(v.queue) : null, line!.nextSibling);
        keys.status = sk;
      }
      const ak = actionsKey(v);
      if (ak !== keys.actions) {
        actions = place(actions, buildActions(v), (status ?? line)!.nextSibling);
        keys.actions = ak;
      }
      const ek = v.error ?? '';
      if (ek !== keys.error) {
        error = place(error, v.error ? buildError(v.error) : null, null);
        keys.error = ek;
      }
    },
    destroy() {
      article.removeEventListener('click', onClick);
      for (const part of [head, line, status, actions, error]) part?.remove();
    },
  };
}
