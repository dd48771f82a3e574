import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { emit, errorText, invoke, listen } from '../lib/bridge';
import type { ConnectedDevice, PairedDevice, ServerInfo } from '../lib/types';
import { currentLanguage, t } from '../i18n';
import { relativeTime } from '../i18n/relativeTime';
import { Group, Row } from './rows';
import { useConfirm } from '../shell/confirm';

type Devices = { paired: PairedDevice[]; connected: ConnectedDevice[] };

function DevicesGroup() {
  const [data, setData] = useState<Devices | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [confirmNode, confirm] = useConfirm();
  const load = useCallback(() => {
    Promise.all([invoke<PairedDevice[]>('paired_devices'), invoke<ConnectedDevice[]>('connected_devices')]).then(
      ([paired, connected]) => {
        setData({ paired, connected });
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  }, []);
  useEffect(() => {
    load();
    let stop: (() => void) | null = null;
    let live = true;
    void listen('device-toast', load).then(
      (u) => (live ? (stop = u) : u()),
      () => {},
    );
    const id = setInterval(() => setNow(Date.now()), 30000);
    return () => {
      live = false;
      stop?.();
      clearInterval(id);
    };
  }, [load]);
  const forget = async (d: PairedDevice, name: string) => {
    if (busy || !(await confirm(t('devicesSection.forgetConfirm', { name })))) return;
    setBusy(d.pubkey);
    try {
      const paired = await invoke<PairedDevice[]>('forget_paired_device', { pubkey: d.pubkey });
      setData((prev) => ({ paired, connected: prev?.connected ?? [] }));
      setError(null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };
  const live = new Map((data?.connected ?? []).map((c) => [c.pubkey, c]));
  return (
    <Group title={t('devicesSection.title')}>
      {data === null && !error && <p className="muted set-note">{t('common.loading')}</p>}
      {data && data.paired.length === 0 && <p className="muted set-note">{t('devicesSection.empty')}</p>}
      {data?.paired.map((d) => {
        const c = live.get(d.pubkey);
        const name = c?.modelName || d.modelName || t('common.device');
        return (
          <Row
            key={d.pubkey}
            testId="paired-device"
            label={
              <span className="set-device">
                <span className={`dot ${c ? 'dot-on' : ''}`} />
                <span className="device-name">{name}</span>
                {!c && d.lastDisconnectedAt !== undefined && (
                  <span className="muted device-when">
                    {relativeTime(currentLanguage(), d.lastDisconnectedAt, now)}
                  </span>
                )}
              </span>
            }
          >
            <button
              type="button"
              className="secondary-button"
              disabled={busy !== null}
              onClick={() => void forget(d, name)}
            >
              {busy === d.pubkey ? t('common.processing') : t('devicesSection.forget')}
            </button>
          </Row>
        );
      })}
      <button
        type="button"
        className="secondary-button wide"
        data-testid="connect-another"
        onClick={() => void emit('show-pairing-screen')}
      >
        {t('gridToolbar.connectAnotherDevice')}
      </button>
      {error && (
        <p className="set-error" data-testid="devices-error">
          {error}
        </p>
      )}
      {confirmNode}
    </Group>
  );
}

function ServerGroup() {
  const [info, setInfo] = useState<ServerInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    invoke<ServerInfo>('server_info').then(setInfo, (e) => setError(errorText(e)));
  }, []);
  return (
    <Group title={t('serverSection.title')}>
      {info === null && !error && <p className="muted set-note">{t('common.loading')}</p>}
      {info && (
        <>
          <Row label={t('serverSection.address')}>
            <span className="selectable" data-testid="server-address">
              {info.addresses.length ? info.addresses.join(', ') : '—'}
            </span>
          </Row>
          <Row label={t('serverSection.port')}>
            <span className="selectable">{info.port}</span>
          </Row>
        </>
      )}
      {error && <p className="set-error">{error}</p>}
    </Group>
  );
}

export function ConnectionSection() {
  useTranslation();
  return (
    <>
      <DevicesGroup />
      <hr className="set-divider" />
      <ServerGroup />
    </>
  );
}
