// "vorpane://install-plugin?id=…" links: from the start arguments, the deep-link event and a second
// launch. The same link within 5 s is handled once.
import { invoke, listen } from '../lib/bridge';
import { t } from '../i18n';
import { sonnerNotifier, type Notifier } from '../shell/notify';
import { reasonOf } from './errors';
import { reinstallPlugin } from './reinstall';

const handled = new Map<string, number>();
let notifier: Notifier = sonnerNotifier;
let now = () => Date.now();

export function setInstallLinkNotifier(n: Notifier): void {
  notifier = n;
}
// For tests: the clock and the memory of handled links.
export function setInstallLinkClock(clock: (() => number) | null): void {
  now = clock ?? (() => Date.now());
  handled.clear();
}

export type LinkOutcome = { handled: false } | { handled: true; id: string; ok: boolean };

export async function handleInstallLink(url: string): Promise<LinkOutcome> {
  const at = now();
  const last = handled.get(url);
  if (last !== undefined && at - last < 5000) return { handled: false };
  handled.set(url, at);
  for (const [u, when] of handled) if (at - when > 10000) handled.delete(u);
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return { handled: false };
  }
  if (parsed.protocol !== 'vorpane:') return { handled: false };
  const command = parsed.host !== '' ? parsed.host : parsed.pathname.replace(/^\/+/, '');
  if (command !== 'install-plugin') return { handled: false };
  const id = (parsed.searchParams.get('id') ?? '').trim();
  if (id === '') return { handled: true, id: '', ok: false };
  try {
    const ok = await reinstallPlugin(id);
    if (!ok) notifier.show('error', t('plugin.installNotFound', { id }));
    return { handled: true, id, ok };
  } catch (e) {
    notifier.show('error', t('plugin.installFailed', { reason: reasonOf(e) }));
    return { handled: true, id, ok: false };
  }
}

export async function startInstallLinks(): Promise<void> {
  const each = (urls: unknown) => {
    for (const u of Array.isArray(urls) ? urls : [urls]) if (typeof u === 'string') void handleInstallLink(u);
  };
  await Promise.all([listen<unknown>('deep-link://new-url', each), listen<unknown>('single-instance-url', each)]);
  try {
    each(await invoke<string[] | null>('plugin:deep-link|get_current'));
  } catch {
    // no start links
  }
}
