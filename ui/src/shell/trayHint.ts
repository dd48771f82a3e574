// GNOME Shell draws no tray of its own: where no tray host is running there, the window says once
// how to get the icon (closing the window quits until then).
import { invoke } from '../lib/bridge';
import { safeStorage } from '../lib/safeStorage';
import type { Notifier } from './notify';

const SHOWN_KEY = 'vorpane.trayHintShown';
// A host that starts with the session may register a moment after the program.
const SETTLE_MS = 3000;

type TrayHostStatus = { hosted: boolean; gnome: boolean };

export async function showTrayHint(notifier: Notifier, t: (key: string) => string, settleMs = SETTLE_MS) {
  const storage = safeStorage();
  if (storage?.getItem(SHOWN_KEY)) return;
  await new Promise((resolve) => setTimeout(resolve, settleMs));
  let status: TrayHostStatus;
  try {
    status = await invoke<TrayHostStatus>('tray_host_status');
  } catch {
    return;
  }
  if (status.hosted || !status.gnome) return;
  storage?.setItem(SHOWN_KEY, '1');
  notifier.show('info', t('trayHint.title'), {
    id: 'tray-hint',
    description: t('trayHint.body'),
    duration: Infinity,
    action: { label: t('trayHint.dismiss'), onClick: () => notifier.dismiss('tray-hint') },
  });
}
