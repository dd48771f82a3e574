// The hidden admin panel, toggled by Ctrl+Alt+Meta+K before any other key handler of the page.
import { useEffect, useRef, useState } from 'react';
import * as Dialog from '@radix-ui/react-dialog';
import { useTranslation } from 'react-i18next';
import { errorText, invoke } from '../lib/bridge';
import { t } from '../i18n';
import { sonnerNotifier, type Notifier } from '../shell/notify';
import { PERMISSIONS_ACK_KEY } from '../shell/store';
import { useShell, useShellStore } from '../shell/useShell';
import { useConfirm } from '../shell/confirm';
import { focusReturn } from '../shell/focusReturn';
import { fullReset, layDemoGrid } from './demoGrid';
import './settings.css';

export function isAdminChord(e: Pick<KeyboardEvent, 'code' | 'ctrlKey' | 'altKey' | 'metaKey'>): boolean {
  return e.code === 'KeyK' && e.ctrlKey && e.altKey && e.metaKey;
}

type Entry = { key: string; confirm?: string; destructive?: boolean; run: () => Promise<void>; keepOpen?: boolean };

export function AdminPanel({ notifier = sonnerNotifier }: { notifier?: Notifier }) {
  useTranslation();
  const s = useShell();
  const store = useShellStore();
  const [running, setRunning] = useState<string | null>(null);
  const runningRef = useRef<string | null>(null);
  const [confirmNode, confirm] = useConfirm();
  const opener = useRef<HTMLElement | null>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isAdminChord(e)) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      store.set({ adminOpen: !store.state.adminOpen });
    };
    window.addEventListener('keydown', onKey, { capture: true });
    return () => window.removeEventListener('keydown', onKey, { capture: true });
  }, [store]);
  const close = () => store.set({ adminOpen: false });
  const entries: Entry[] = [
    {
      key: 'showPermissionsGate',
      run: async () => {
        try {
          localStorage.removeItem(PERMISSIONS_ACK_KEY);
          // This desktop shows no gate: the acknowledgement is stored again at once.
          localStorage.setItem(PERMISSIONS_ACK_KEY, '1');
        } catch {
          // storage unavailable
        }
      },
    },
    {
      key: 'resetButtons',
      confirm: 'admin.resetButtonsConfirm',
      run: async () => void (await invoke('reset_buttons_to_defaults')),
    },
    { key: 'initDemo', confirm: 'admin.initDemoConfirm', run: layDemoGrid },
    { key: 'fullReset', confirm: 'admin.resetConfirm', destructive: true, run: () => fullReset(), keepOpen: true },
  ];
  const start = async (entry: Entry) => {
    if (runningRef.current) return;
    if (entry.confirm && !(await confirm(t(entry.confirm)))) return;
    runningRef.current = entry.key;
    setRunning(entry.key);
    try {
      await entry.run();
      if (!entry.keepOpen) close();
    } catch (e) {
      notifier.show('error', errorText(e));
    } finally {
      runningRef.current = null;
      setRunning(null);
    }
  };
  return (
    <>
      <Dialog.Root open={s.adminOpen} onOpenChange={(open) => !open && close()}>
        <Dialog.Portal>
          <Dialog.Overlay className="set-backdrop" />
          <Dialog.Content
            className="admin-panel"
            data-testid="admin-panel"
            aria-describedby={undefined}
            {...focusReturn(opener)}
          >
            <Dialog.Title className="admin-title">{t('admin.title')}</Dialog.Title>
            <p className="muted admin-subtitle">{t('admin.subtitle')}</p>
            <div className="admin-entries">
              {entries.map((entry) => (
                <button
                  key={entry.key}
                  type="button"
                  data-testid={`admin-${entry.key}`}
                  className={`admin-entry ${entry.destructive ? 'is-destructive' : ''}`}
                  disabled={running === entry.key}
                  onClick={() => void start(entry)}
                >
                  <span className="admin-entry-title">
                    {running === entry.key ? t('common.processing') : t(`admin.${entry.key}`)}
                  </span>
                  <span className="muted admin-entry-desc">{t(`admin.${entry.key}Desc`)}</span>
                </button>
              ))}
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
      {confirmNode}
    </>
  );
}
