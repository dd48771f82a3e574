// One shared OBS status: polled every 5 seconds while any component watches it; concurrent
// refreshes share one request; a failed request counts as not configured and not connected.
import { useEffect, useSyncExternalStore } from 'react';
import { errorText, invoke } from '../lib/bridge';
import type { ObsStatus } from '../lib/types';
import { sonnerNotifier } from '../shell/notify';
import { t } from '../i18n';

let status: ObsStatus | null = null;
let inflight: Promise<void> | null = null;
let watchers = 0;
let timer: ReturnType<typeof setInterval> | null = null;
const subs = new Set<() => void>();

function publish(next: ObsStatus) {
  status = next;
  for (const s of [...subs]) s();
}

export function refreshObsStatus(): Promise<void> {
  if (inflight) return inflight;
  inflight = invoke<ObsStatus>('obs_status')
    .then(publish, () => publish({ configured: false, connected: false }))
    .finally(() => {
      inflight = null;
    });
  return inflight;
}

export async function reconnectObs(): Promise<void> {
  try {
    const s = await invoke<ObsStatus>('obs_connect');
    publish(s);
    if (s.connected) sonnerNotifier.show('success', t('actions.obs.banner.connectedToast', undefined, 'Connected to OBS'), { position: 'top-right' });
    else sonnerNotifier.show('warning', t('actions.obs.banner.connectFailedToast', undefined, "Couldn't connect to OBS"), { position: 'top-right' });
  } catch (e) {
    sonnerNotifier.show('warning', t('actions.obs.banner.connectFailedToast', undefined, "Couldn't connect to OBS"), { position: 'top-right', description: errorText(e) });
    await refreshObsStatus();
  }
}

function watch(): () => void {
  watchers++;
  if (watchers === 1) {
    void refreshObsStatus();
    timer = setInterval(() => void refreshObsStatus(), 5000);
  }
  return () => {
    watchers--;
    if (watchers === 0 && timer) {
      clearInterval(timer);
      timer = null;
    }
  };
}

export function useObsStatus(active: boolean): ObsStatus | null {
  useEffect(() => (active ? watch() : undefined), [active]);
  return useSyncExternalStore(
    (cb) => {
      subs.add(cb);
      return () => subs.delete(cb);
    },
    () => status,
    () => status,
  );
}
