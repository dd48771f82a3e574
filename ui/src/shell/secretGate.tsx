// While the keyring that holds the desktop's keys is locked, the window says so in place of a view
// and offers to unlock it; the shell starts once the back end reports it unlocked. When this start
// chose a private key file because the keyring was locked and held nothing yet, a toast says so once.
// The locked view can be the first view: it is styled by the shell's own sheet and says it has shown.
import { useEffect, useSyncExternalStore, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { invoke, listen } from '../lib/bridge';
import { createListeners } from '../lib/listeners';
import { firstViewShown } from './deferred';
import type { Notifier } from './notify';

export type SecretStoreStatus = {
  state: 'ready' | 'locked';
  backend: 'secretService' | 'keyFile';
  keyFileNotice: boolean;
  // From `unlock_secret_store`: the keyring could not show its prompt.
  unlockError?: string;
};

export class SecretGate {
  private status: SecretStoreStatus | null = null;
  private unlocking = false;
  private failed: string | null = null;
  private changes = createListeners();
  private snapshot = { status: this.status, unlocking: this.unlocking, failed: this.failed };
  private openAtOnce = false;

  constructor(
    private notifier: Notifier,
    private t: (key: string) => string,
  ) {}

  // Resolves once the store is readable; a back end that cannot tell counts as ready.
  async ready(): Promise<void> {
    let opened: () => void = () => {};
    const open = new Promise<void>((resolve) => (opened = resolve));
    await listen<SecretStoreStatus>('secret-store-changed', (s) => {
      this.set(s, false);
      if (s.state === 'ready') opened();
    });
    let s: SecretStoreStatus;
    try {
      s = await invoke<SecretStoreStatus>('secret_store_status');
    } catch {
      s = { state: 'ready', backend: 'secretService', keyFileNotice: false };
    }
    if (s.keyFileNotice)
      this.notifier.show('info', this.t('secretStore.keyFileTitle'), {
        id: 'secret-store-key-file',
        description: this.t('secretStore.keyFileBody'),
        duration: 12000,
      });
    if (this.status?.state !== 'ready') this.set(s, this.unlocking);
    if (this.status?.state === 'ready') {
      this.openAtOnce = s.state === 'ready';
      opened();
    }
    return open;
  }

  // The store was open from the first answer: what the page read before it is current.
  openedAtOnce(): boolean {
    return this.openAtOnce;
  }

  async unlock(): Promise<void> {
    if (this.unlocking) return;
    this.set(this.status, true);
    try {
      const s = await invoke<SecretStoreStatus>('unlock_secret_store');
      this.failed = s.unlockError ?? null;
      // The change event may have come first: an answer never turns a ready store back.
      this.set(this.status?.state === 'ready' ? this.status : s, false);
    } catch (e) {
      this.failed = String(e);
      this.set(this.status, false);
    }
  }

  subscribe = (l: () => void) => this.changes.subscribe(l);
  get = () => this.snapshot;

  private set(status: SecretStoreStatus | null, unlocking: boolean) {
    this.status = status;
    this.unlocking = unlocking;
    if (unlocking) this.failed = null;
    this.snapshot = { status, unlocking, failed: this.failed };
    this.changes.notify();
  }
}

export function SecretGateView({ gate, children }: { gate: SecretGate; children: ReactNode }) {
  const { status } = useSyncExternalStore(gate.subscribe, gate.get);
  if (status?.state === 'ready') return <>{children}</>;
  if (!status) return <div className="empty-view" data-view="empty" />;
  return <LockedView gate={gate} />;
}

function LockedView({ gate }: { gate: SecretGate }) {
  const { t } = useTranslation();
  const { unlocking, failed } = useSyncExternalStore(gate.subscribe, gate.get);
  useEffect(() => {
    firstViewShown();
  }, []);
  return (
    <div className="view locked-view" data-view="locked" data-testid="keyring-locked">
      <div className="drag-region" style={{ height: 28 }} data-window-drag />
      <div className="locked-card" role="alert">
        <h1 className="locked-title">{t('secretStore.lockedTitle')}</h1>
        <p className="locked-body">{t('secretStore.lockedBody')}</p>
        {failed !== null && (
          <div className="locked-error" data-testid="keyring-unlock-failed">
            <p>{t('secretStore.unlockFailed')}</p>
            <p className="locked-detail">{failed}</p>
          </div>
        )}
        <button
          type="button"
          className="primary-button"
          data-testid="keyring-unlock"
          disabled={unlocking}
          onClick={() => void gate.unlock()}
        >
          {unlocking ? t('secretStore.unlocking') : t('secretStore.unlock')}
        </button>
        <details className="locked-help" data-testid="keyring-forgot">
          <summary>{t('secretStore.forgotTitle')}</summary>
          <p>{t('secretStore.forgotBody')}</p>
          <p>{t('secretStore.keyFileWay')}</p>
        </details>
      </div>
    </div>
  );
}
