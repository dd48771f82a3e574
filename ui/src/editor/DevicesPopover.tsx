import { useEffect, useState } from 'react';
import * as Popover from '@radix-ui/react-popover';
import { useTranslation } from 'react-i18next';
import { t, currentLanguage } from '../i18n';
import { useShell, useShellStore } from '../shell/useShell';
import { relativeTime } from '../i18n/relativeTime';

export function DevicesPopover() {
  const s = useShell();
  const store = useShellStore();
  useTranslation();
  const [open, setOpen] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!open) return;
    setNow(Date.now());
    const id = setInterval(() => setNow(Date.now()), 30000);
    return () => clearInterval(id);
  }, [open]);
  const live = new Map(s.connected.map((c) => [c.pubkey, c]));
  return (
    <Popover.Root open={open} onOpenChange={setOpen}>
      <Popover.Trigger asChild>
        <button
          type="button"
          className="devices-trigger"
          title={t('gridToolbar.connectedDevices')}
          data-testid="devices-trigger"
        >
          <span className={`dot ${s.connected.length > 0 ? 'dot-on' : ''}`} />
          <span>{s.connected.length}</span>
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          className="popover devices-popover"
          sideOffset={6}
          align="start"
          aria-label={t('gridToolbar.connectedDevices')}
        >
          {s.paired.length === 0 ? (
            <div className="muted devices-empty">{t('gridToolbar.noConnected')}</div>
          ) : (
            <ul className="devices-list">
              {s.paired.map((d) => {
                const c = live.get(d.pubkey);
                return (
                  <li key={d.pubkey}>
                    <span className={`dot ${c ? 'dot-on' : ''}`} />
                    <span className="device-name">{c?.modelName || d.modelName || t('common.device')}</span>
                    {!c && d.lastDisconnectedAt !== undefined && (
                      <span className="muted device-when">
                        {relativeTime(currentLanguage(), d.lastDisconnectedAt, now)}
                      </span>
                    )}
                  </li>
                );
              })}
            </ul>
          )}
          <button
            type="button"
            className="secondary-button wide"
            onClick={() => {
              setOpen(false);
              store.openPairingModal();
            }}
          >
            {t('gridToolbar.connectAnotherDevice')}
          </button>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
