// Back-end and page events that the settings side of the shell turns into UI reactions: links of the
// "vorpane" scheme (start arguments, deep-link events, second launches), a phone finishing its
// connection, the Claude sign-in, the sign-in dialog request and the window's system theme.
// The plug-in host takes links, connections and sign-ins through the hooks below.
import { invoke, listen, type Unlisten } from '../lib/bridge';
import { createListeners } from '../lib/listeners';
import { applyThemeChoice, currentThemeChoice } from '../theme/theme';

export type LinkCommand = { command: string; params: URLSearchParams };

// A "vorpane:" link's command is its host, or the path without leading "/" when the host is empty.
export function parseVorpaneLink(url: string): LinkCommand | null {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return null;
  }
  if (u.protocol !== 'vorpane:') return null;
  const command = u.host || u.pathname.replace(/^\/+/, '');
  return { command, params: u.searchParams };
}

// Links seen less than 5 s ago are skipped; memory older than 10 s is dropped after each link.
export class LinkDeduper {
  private seen = new Map<string, number>();
  accept(url: string, now: number): boolean {
    const last = this.seen.get(url);
    if (last !== undefined && now - last < 5000) return false;
    this.seen.set(url, now);
    for (const [k, at] of this.seen) if (now - at > 10000) this.seen.delete(k);
    return true;
  }
}

type LinkHandler = (link: LinkCommand, url: string) => void;
type Callback = () => void;

const linkHandlers = createListeners<Parameters<LinkHandler>>();
const threwLog = (event: string) => `[events] ${event} handler threw:`;
const mobileHandlers = createListeners(threwLog('mobile-connected'));
const claudeHandlers = createListeners(threwLog('claude-login-success'));
const claudeDialogHandlers = createListeners(threwLog('open-claude-login'));
let pendingLinks: Array<[LinkCommand, string]> = [];
const deduper = new LinkDeduper();

// Links that arrive before any handler is hooked in are held and handed to the first one.
export function onVorpaneLink(fn: LinkHandler): () => void {
  const unhook = linkHandlers.subscribe(fn);
  const held = pendingLinks;
  pendingLinks = [];
  for (const [link, url] of held) fn(link, url);
  return unhook;
}
export const onMobileConnected = (fn: Callback) => mobileHandlers.subscribe(fn);
export const onClaudeLoginSuccess = (fn: Callback) => claudeHandlers.subscribe(fn);
export const onOpenClaudeLogin = (fn: Callback) => claudeDialogHandlers.subscribe(fn);

export function deliverLink(url: unknown, now = Date.now()): void {
  if (typeof url !== 'string') return;
  const link = parseVorpaneLink(url);
  if (!link || !deduper.accept(url, now)) return;
  if (linkHandlers.size() === 0) {
    pendingLinks.push([link, url]);
    return;
  }
  linkHandlers.notify(link, url);
}

function deliverLinks(payload: unknown): void {
  if (Array.isArray(payload)) for (const u of payload) deliverLink(u);
  else deliverLink(payload);
}

export async function startShellEvents(): Promise<Unlisten> {
  const stops: Unlisten[] = [];
  const on = <T>(event: string, fn: (p: T) => void) =>
    listen<T>(event, fn).then(
      (u) => void stops.push(u),
      () => {},
    );
  await Promise.all([
    on('single-instance-url', deliverLink),
    on('deep-link://new-url', deliverLinks),
    on('mobile-connected', () => mobileHandlers.notify()),
    // The page event "vorpane:claude-login-success" is the plug-in host's to dispatch, once.
    on('claude-login-success', () => claudeHandlers.notify()),
    on('open-claude-login', () => claudeDialogHandlers.notify()),
    // The window's own theme followed while the choice is "system".
    on('window://theme-changed', () => {
      if (currentThemeChoice() === 'system') applyThemeChoice('system');
    }),
  ]);
  invoke<unknown>('plugin:deep-link|get_current').then(deliverLinks, () => {});
  return () => stops.forEach((s) => s());
}
