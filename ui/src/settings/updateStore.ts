// The update state of this page: one check on the first subscriber, then download-and-install on
// request, restart once installed. A failed download stays for the life of the page. A failed check
// shows in the settings' update row only, which can ask again; until a check has answered nothing
// says "up to date".
import { errorText, invoke, listen } from '../lib/bridge';
import { createListeners } from '../lib/listeners';
import { track } from '../shell/analytics';

export type UpdateState =
  // The check has not answered yet.
  | { kind: 'checking' }
  // It answered: no newer version.
  | { kind: 'idle' }
  | { kind: 'available'; version: string }
  | { kind: 'downloading'; percent: number }
  | { kind: 'ready' }
  | { kind: 'error'; message: string }
  // The check itself failed: told as such, never as "up to date".
  | { kind: 'checkFailed'; message: string };

// Progress as the back end reports it: bytes received so far and the total (0 when not known).
// The framework's "Started"/"Progress"/"Finished" form is read as well.
export type ProgressEvent =
  | { chunkLength?: number; contentLength?: number }
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data?: { chunkLength?: number } }
  | { event: 'Finished' };

export function percentOf(received: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, (received / total) * 100);
}

function stage(name: string, reason?: string): void {
  track('updater_event', reason === undefined ? { stage: name } : { stage: name, reason });
}

export class UpdateStore {
  private s: UpdateState = { kind: 'checking' };
  private changes = createListeners();
  private checked = false;
  private downloading = false;
  private received = 0;
  private total = 0;

  get state(): UpdateState {
    return this.s;
  }
  getSnapshot = (): UpdateState => this.s;

  subscribe = (fn: () => void): (() => void) => {
    const unsubscribe = this.changes.subscribe(fn);
    if (!this.checked) {
      this.checked = true;
      void this.check();
    }
    return unsubscribe;
  };

  private set(next: UpdateState): void {
    this.s = next;
    this.changes.notify();
  }

  private async check(): Promise<void> {
    let found: { version?: unknown } | null = null;
    try {
      found = await invoke<{ version?: unknown } | null>('plugin:updater|check');
    } catch (e) {
      if (this.s.kind === 'checking') this.set({ kind: 'checkFailed', message: errorText(e) });
      return;
    }
    if (this.s.kind !== 'checking') return;
    if (found && typeof found.version === 'string') {
      this.set({ kind: 'available', version: found.version });
      stage('check_available');
    } else this.set({ kind: 'idle' });
  }

  // After a failed check only: asks again.
  async retryCheck(): Promise<void> {
    if (this.s.kind !== 'checkFailed') return;
    this.set({ kind: 'checking' });
    await this.check();
  }

  private onProgress(p: ProgressEvent | null): void {
    if (!this.downloading || !p) return;
    if ('event' in p) {
      if (p.event === 'Started') {
        this.total = p.data?.contentLength ?? 0;
        this.received = 0;
      } else if (p.event === 'Progress') this.received += p.data?.chunkLength ?? 0;
      else return;
    } else {
      this.received = p.chunkLength ?? this.received;
      this.total = p.contentLength ?? this.total;
    }
    this.set({ kind: 'downloading', percent: percentOf(this.received, this.total) });
  }

  async download(): Promise<void> {
    if (this.s.kind !== 'available' || this.downloading) return;
    this.downloading = true;
    this.received = 0;
    this.total = 0;
    this.set({ kind: 'downloading', percent: 0 });
    stage('download_started');
    const stop = await listen<ProgressEvent>('updater://progress', (p) => this.onProgress(p)).catch(() => () => {});
    try {
      await invoke('plugin:updater|download_and_install');
      this.downloading = false;
      this.set({ kind: 'ready' });
      stage('download_finished');
      stage('install_ready');
    } catch (e) {
      this.downloading = false;
      const message = errorText(e);
      this.set({ kind: 'error', message });
      stage('error', message);
    } finally {
      stop();
    }
  }

  async restart(): Promise<void> {
    stage('relaunch');
    await invoke('plugin:process|restart').catch(() => {});
  }
}

export const updateStore = new UpdateStore();
