// One shared OBS status: polled every 5 seconds while any component watches it and the window is
// on screen; concurrent refreshes share one request; a failed request counts as not configured and
// not connected; an answer equal to the held one notifies no one.
import { useEffect, useSyncExternalStore } from 'react';
import { errorText, invoke } from '../lib/bridge';
import { createListeners } from '../lib/listeners';
import type { ObsStatus } from '../lib/types';
import { sonnerNotifier } from '../shell/notify';
import { t } from '../i18n';
import { sameValue, visiblePoll } from '../shell/visibility';

let status: ObsStatus | null = null;
let inflight: Promise<void> | null = null;
let watchers = 0;
let halt: (() => void) | null = null;
const changes = createListeners();

function publish(next: ObsStatus) {
  if (sameValue(status, next)) return;
  status = next;
  changes.notify();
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
    if (s.connected)
      sonnerNotifier.show('success', t('actions.obs.banner.connectedToast', undefined, 'Connected to OBS'), {
        position: 'top-right',
      });
    else
      sonnerNotifier.show('warning', t('actions.obs.banner.connectFailedToast', undefined, "Couldn't connect to OBS"), {
        position: 'top-right',
      });
  } catch (e) {
    sonnerNotifier.show('warning', t('actions.obs.banner.connectFailedToast', undefined, "Couldn't connect to OBS"), {
      position: 'top-right',
      description: errorText(e),
    });
    await refreshObsStatus();
  }
}

function watch(): () => void {
  watchers++;
  if (watchers === 1) halt = visiblePoll(() => void refreshObsStatus(), 5000);
  return () => {
    watchers--;
    if (watchers === 0 && halt) {
      halt();
      halt = null;
    }
  };
}

export function useObsStatus(active: boolean): ObsStatus | null {
  useEffect(() => (active ? watch() : undefined), [active]);
  return useSyncExternalStore(
    changes.subscribe,
    () => status,
    () => status,
  );
}
