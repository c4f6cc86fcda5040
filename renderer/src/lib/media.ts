// Media addresses. Inside the desktop window audio may come through a
// loopback proxy (`__VOREL_CORE__.media`); elsewhere through the media schemes.
export function mediaUrl(scheme: string, path: string, target: unknown = globalThis): string {
  const media = (target as { __VOREL_CORE__?: { media?: unknown } }).__VOREL_CORE__?.media;
  if (typeof media === 'string' && media !== '') return `${media.replace(/\/+$/, '')}/${scheme}/${path}`;
  return `${scheme}://${path}`;
}

/** An address safe to offer as a link: http and https only. */
export function safeHref(href: unknown): string | null {
  if (typeof href !== 'string') return null;
  try {
    const u = new URL(href);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch {
    return null;
  }
}
