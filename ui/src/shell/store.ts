// The shell's state for the life of the page: the back end's status snapshot, read at start and
// whenever the window comes on screen and then kept by the back end's events (a value equal to what
// is held changes nothing), the PIN with its countdown and automatic issue, pages and buttons of the
// current layout, the view that fills the window and its size, and the reactions to other events.
import { emit, errorText, invoke, listen, type Unlisten } from '../lib/bridge';
import { coalesced } from '../lib/coalesced';
import { createListeners } from '../lib/listeners';
import type {
  ButtonDef,
  ConnectedDevice,
  DeviceInfo,
  GridSize,
  Page,
  PairedDevice,
  PinStatus,
  ServerInfo,
  ShortcutInfo,
} from '../lib/types';
import { t } from '../i18n';
import { track } from './analytics';
import type { Notifier } from './notify';
import { settingsSectionFor } from './settingsSection';
import { onVisibilityChange, visiblePoll, sameValue } from './visibility';

export type PinMode = 'qr' | 'code';
export type View = 'empty' | 'pairing' | 'editor';

export const windowSizes = {
  min: { width: 400, height: 540 },
  editor: { width: 640, height: 640 },
  gate: { width: 330, height: 440 },
} as const;

// `name` is left out for a phone that paired without one.
export type DeviceToast = { kind?: string; addr?: string; name?: string };

export const PERMISSIONS_ACK_KEY = 'vorpane.permissionsAck';

// No event tells of a permission granted in the system's settings: besides window focus, a slow poll.
export const ACCESSIBILITY_POLL_MS = 10000;

export type ShellState = {
  // The PIN as first seen: its countdown steps apart from the snapshot (ShellStore.countdown).
  pin: PinStatus | null;
  pinMode: PinMode;
  // Many wrong PINs were tried this hour: the next PIN shows when the user asks for it.
  pinWaits: boolean;
  phoneRequested: boolean;
  connected: ConnectedDevice[];
  server: ServerInfo | null;
  grid: GridSize;
  showLabels: boolean;
  busy: boolean;
  hasEverConnected: boolean;
  pairingModalOpen: boolean;
  autoIssue: boolean;
  paired: PairedDevice[];
  pairedLoaded: boolean;
  pages: Page[];
  // The pages have been listed once (or the listing failed): the editor's first view waits for it.
  pagesLoaded: boolean;
  buttonsByPage: Record<string, ButtonDef[]>;
  accessibilityGranted: boolean | null;
  permissionsAcknowledged: boolean;
  settingsOpen: boolean;
  settingsSection: string;
  adminOpen: boolean;
  rotationMode: 'normal' | 'right';
  shortcuts: ShortcutInfo[];
  shortcutsError: string | null;
};

export function initialState(): ShellState {
  return {
    pin: null,
    pinMode: 'qr',
    pinWaits: false,
    phoneRequested: false,
    connected: [],
    server: null,
    grid: { cols: 2, rows: 3 },
    showLabels: false,
    busy: false,
    hasEverConnected: false,
    pairingModalOpen: false,
    autoIssue: true,
    paired: [],
    pairedLoaded: false,
    pages: [],
    pagesLoaded: false,
    buttonsByPage: {},
    accessibilityGranted: null,
    permissionsAcknowledged: false,
    settingsOpen: false,
    settingsSection: 'general',
    adminOpen: false,
    rotationMode: 'normal',
    shortcuts: [],
    shortcutsError: null,
  };
}

export function groupButtons(list: ButtonDef[]): Record<string, ButtonDef[]> {
  const out: Record<string, ButtonDef[]> = {};
  for (const b of list) {
    if (!b.pageId) continue;
    (out[b.pageId] ??= []).push(b);
  }
  return out;
}

export function editorWanted(s: ShellState): boolean {
  return s.hasEverConnected || s.paired.length > 0;
}

export function currentView(s: ShellState): View {
  if (s.accessibilityGranted === null || !s.pairedLoaded) return 'empty';
  return editorWanted(s) ? 'editor' : 'pairing';
}

export function wantedWindowSize(s: ShellState): { width: number; height: number } | null {
  if (s.accessibilityGranted === null) return null;
  if (!s.accessibilityGranted || !s.permissionsAcknowledged) return windowSizes.gate;
  if (!s.pairedLoaded) return null;
  return editorWanted(s) ? windowSizes.editor : windowSizes.min;
}

// A name shown in a pairing toast has at most this many characters; a longer one is cut, with an
// ellipsis: any phone on the network may send one of 64 KiB.
export const PAIRING_NAME_CHARS = 40;
export const PAIR_REQUEST_TOAST = 'pair-request';
const PAIR_REQUEST_TOAST_MS = 60000;

// The pairing request's device name: trimmed, with the phone's placeholder name replaced, and cut
// (by code points, so that no character is split) past PAIRING_NAME_CHARS.
export function pairingDeviceName(info: DeviceInfo | null | undefined): string {
  const name = (info?.deviceName ?? '').trim();
  if (name === '' || name === 'device') return t('pairRequest.deviceFallback');
  const chars = Array.from(name);
  return chars.length > PAIRING_NAME_CHARS ? chars.slice(0, PAIRING_NAME_CHARS).join('').trimEnd() + '…' : name;
}

export class ShellStore {
  private s: ShellState = initialState();
  private changes = createListeners();
  private timers: Array<() => void> = [];
  private unlisteners: Unlisten[] = [];
  private lastSize = '';
  private lastLayout = '';
  // The pairing request's toast while it shows: the first device's name and the requests since.
  private pairToast: { name: string; more: number; until: number } | null = null;

  constructor(
    private notifier: Notifier,
    private storage: Storage | null = safeStorage(),
  ) {
    this.s.permissionsAcknowledged = true;
    // This desktop has no permissions gate to show: the acknowledgement is stored at start.
    try {
      this.storage?.setItem(PERMISSIONS_ACK_KEY, '1');
    } catch {
      // storage unavailable: acknowledged for this page life only
    }
  }

  get state(): ShellState {
    return this.s;
  }
  subscribe = this.changes.subscribe;
  getSnapshot = (): ShellState => this.s;

  // The held PIN's seconds left. It steps every second on this page's clock from the last answer
  // that carried it: kept out of the snapshot, a step reaches the countdowns' text alone, not any
  // view that reads the shell.
  private seconds = 0;
  private pinDeadline = 0;
  private pinClock: (() => void) | null = null;
  private pinAsked = false;
  private countdownSteps = createListeners();
  subscribeCountdown = this.countdownSteps.subscribe;
  countdown = (): number => this.seconds;

  // Keys whose value is unchanged are dropped; a patch that changes nothing notifies no one.
  set(patch: Partial<ShellState>): void {
    if (patch.pin !== undefined) {
      const seconds = patch.pin?.secondsRemaining ?? 0;
      this.pinDeadline = Date.now() + seconds * 1000;
      this.showSeconds(seconds);
      if (patch.pin && this.s.pin && patch.pin.pin === this.s.pin.pin) patch = { ...patch, pin: this.s.pin };
    }
    const changed: Partial<ShellState> = {};
    let any = false;
    for (const k of Object.keys(patch) as Array<keyof ShellState>) {
      if (sameValue(patch[k], this.s[k])) continue;
      (changed as Record<string, unknown>)[k] = patch[k];
      any = true;
    }
    if (!any) return;
    const next = { ...this.s, ...changed };
    if (next.pin === null) next.pinMode = 'qr';
    if (next.pinMode !== 'code') next.phoneRequested = false;
    if (next.connected.length > 0) next.hasEverConnected = true;
    const prev = this.s;
    this.s = next;
    this.afterChange(prev);
    this.changes.notify();
  }

  private showSeconds(seconds: number): void {
    if (seconds === this.seconds) return;
    this.seconds = seconds;
    this.countdownSteps.notify();
  }

  // Once a second while a PIN is held and the window shows. The back end rounds down, so at zero the
  // PIN may live a little longer: it is asked then, and every further second until it is gone.
  private stepCountdown(): void {
    const left = Math.max(0, Math.round((this.pinDeadline - Date.now()) / 1000));
    this.showSeconds(left);
    if (left === 0 && !this.pinAsked) {
      this.pinAsked = true;
      void this.refreshPin().finally(() => (this.pinAsked = false));
    }
  }

  private runPinClock(): void {
    if (this.s.pin && !this.pinClock && this.running)
      this.pinClock = visiblePoll(() => this.stepCountdown(), 1000, { immediate: false });
    else if (!this.s.pin && this.pinClock) {
      this.pinClock();
      this.pinClock = null;
    }
  }

  private error(e: unknown): void {
    this.notifier.show('error', errorText(e));
  }

  private afterChange(prev: ShellState): void {
    const s = this.s;
    const size = wantedWindowSize(s);
    const key = size ? `${size.width}x${size.height}` : '';
    if (size && key !== this.lastSize) {
      this.lastSize = key;
      invoke('plugin:window|set_size', { width: size.width, height: size.height }).catch(() => {});
    }
    const lk = `${s.grid.cols}x${s.grid.rows}`;
    if (this.lastLayout && lk !== this.lastLayout) void this.reloadPages();
    this.lastLayout = lk;
    // A phone that connects while the modal is open ends it; the PIN stays valid until it expires.
    if (s.pairingModalOpen && prev.pairingModalOpen && s.connected.length > prev.connected.length)
      this.set({ pairingModalOpen: false });
    if (prev.pairedLoaded && s.paired.length > prev.paired.length) {
      track('pair_completed');
      if (s.pairingModalOpen) this.set({ pairingModalOpen: false });
    }
    this.runPinClock();
    this.maybeAutoIssue();
  }

  private requesting = false;
  private pinGeneration = 0;
  private running = false;

  private maybeAutoIssue(): void {
    const s = this.s;
    if (
      this.running &&
      s.pairedLoaded &&
      currentView(s) === 'pairing' &&
      !s.pin &&
      !this.requesting &&
      s.autoIssue &&
      (s.server?.addresses.length ?? 0) > 0
    )
      void this.requestPin();
  }

  // `confirm`: the user asked for the PIN that waits after many wrong ones.
  async requestPin(confirm = false): Promise<void> {
    if (this.requesting) return;
    this.requesting = true;
    const generation = this.pinGeneration;
    this.set({ autoIssue: true, busy: true });
    try {
      const pin = await invoke<PinStatus | null>('issue_pairing_pin', confirm ? { confirm } : {});
      this.requesting = false;
      // A cancel while the request ran wins: the back end's slot is cleared again.
      if (generation !== this.pinGeneration) {
        this.set({ busy: false });
        invoke('cancel_pairing').catch(() => {});
        return;
      }
      if (!pin) {
        this.set({ pin: null, pinWaits: true, autoIssue: false, busy: false });
        return;
      }
      this.set({ pin, pinWaits: false, busy: false });
    } catch (e) {
      this.requesting = false;
      this.set({ autoIssue: false, busy: false });
      this.error(e);
    }
  }

  async cancelPin(): Promise<void> {
    this.pinGeneration++;
    this.set({ autoIssue: false, pin: null });
    await invoke('cancel_pairing').catch((e) => this.error(e));
  }

  openPairingModal(): void {
    this.set({ pairingModalOpen: true, settingsOpen: false });
    void this.requestPin();
  }
  closePairingModal(): void {
    this.set({ pairingModalOpen: false });
    void this.cancelPin();
  }
  setPinMode(mode: PinMode): void {
    this.set({ pinMode: mode });
  }
  showPhonePin(): void {
    this.set({ pinMode: 'code', phoneRequested: true });
  }
  dismissPinDialog(): void {
    this.set({ phoneRequested: false });
  }

  // Outside the pairing view and modal, with no PIN held, a PIN appears only through the UI's own
  // request or a phone's `pair-requested` (which refreshes in full): the poll leaves the slot alone.
  private pinWatched(): boolean {
    const s = this.s;
    return s.pin !== null || currentView(s) === 'pairing' || s.pairingModalOpen;
  }

  // The whole snapshot, at start, when the window comes on screen and on a phone's pairing request;
  // between those the events keep it.
  async refreshStatus(full = true): Promise<void> {
    const askPin = full || this.pinWatched();
    let answers: [PinStatus | null, ConnectedDevice[], GridSize, boolean];
    try {
      answers = await Promise.all([
        askPin ? invoke<PinStatus | null>('pairing_status') : Promise.resolve(null),
        invoke<ConnectedDevice[]>('connected_devices'),
        invoke<GridSize>('get_grid_size'),
        invoke<boolean>('get_show_labels'),
      ]);
    } catch (e) {
      this.error(e);
      return;
    }
    const [status, connected, grid, showLabels] = answers;
    if (askPin) this.applyPin(status, { connected, grid, showLabels });
    else this.set({ connected, grid, showLabels });
  }

  async refreshPin(): Promise<void> {
    try {
      this.applyPin(await invoke<PinStatus | null>('pairing_status'));
    } catch (e) {
      this.error(e);
    }
  }

  async refreshConnected(): Promise<void> {
    try {
      this.set({ connected: await invoke<ConnectedDevice[]>('connected_devices') });
    } catch (e) {
      this.error(e);
    }
  }

  // A PIN that went away while it showed is replaced, unless the automatic issue was stopped.
  private applyPin(status: PinStatus | null, patch: Partial<ShellState> = {}): void {
    const before = this.s;
    this.set({ ...patch, pin: status });
    const showing = currentView(before) === 'pairing' || before.pairingModalOpen;
    if (!status && before.autoIssue && before.pin && showing) void this.requestPin();
  }

  // One listing of each at a time: changes that come while one runs are read by one more after it,
  // and a listing asked for before them is not shown (it could take back a page's newer buttons).
  readonly reloadButtons = coalesced(async (superseded) => {
    try {
      const list = await invoke<ButtonDef[]>('list_buttons');
      if (!superseded()) this.set({ buttonsByPage: groupButtons(list) });
    } catch (e) {
      this.error(e);
    }
  });
  async reloadPageButtons(pageId: string): Promise<void> {
    const list = await invoke<ButtonDef[]>('list_buttons', { pageId });
    this.set({ buttonsByPage: { ...this.s.buttonsByPage, [pageId]: list } });
  }
  setPageButtons(pageId: string, list: ButtonDef[]): void {
    this.set({ buttonsByPage: { ...this.s.buttonsByPage, [pageId]: list } });
  }
  readonly reloadPages = coalesced(async (superseded) => {
    try {
      const pages = await invoke<Page[]>('list_pages');
      if (!superseded()) this.set({ pages, pagesLoaded: true });
    } catch (e) {
      this.set({ pagesLoaded: true });
      this.error(e);
    }
  });

  async reloadPaired(): Promise<void> {
    try {
      this.set({ paired: await invoke<PairedDevice[]>('paired_devices'), pairedLoaded: true });
    } catch {
      this.set({ pairedLoaded: true });
    }
  }

  async setGrid(cols: number, rows: number): Promise<void> {
    try {
      const grid = await invoke<GridSize>('set_grid_size', { cols, rows });
      this.set({ grid });
      await emit('buttons-changed');
    } catch (e) {
      this.error(e);
    }
  }
  async setShowLabels(value: boolean): Promise<void> {
    this.set({ showLabels: value });
    await invoke('set_show_labels', { value }).catch((e) => this.error(e));
  }
  async createPage(name: string): Promise<Page | null> {
    try {
      const page = await invoke<Page>('create_page', { name });
      await this.reloadPages();
      return page;
    } catch (e) {
      this.error(e);
      return null;
    }
  }
  async deletePage(pageId: string): Promise<void> {
    try {
      await invoke('delete_page', { pageId });
    } catch (e) {
      this.error(e);
      throw e;
    } finally {
      await this.reloadPages();
    }
  }
  async reorderPages(pageIds: string[]): Promise<void> {
    try {
      await invoke('reorder_pages', { pageIds });
    } catch (e) {
      this.error(e);
    }
    await this.reloadPages();
  }

  async checkAccessibility(): Promise<void> {
    let granted = false;
    try {
      granted = (await invoke<boolean>('accessibility_status')) === true;
    } catch {
      granted = false;
    }
    if (this.s.accessibilityGranted === null) track(granted ? 'accessibility_granted' : 'accessibility_denied');
    if (this.s.accessibilityGranted !== granted) this.set({ accessibilityGranted: granted });
  }

  // The PIN dialog opens once the refresh holds the PIN issued for this phone, not an older one.
  async onPairRequested(info: DeviceInfo | null): Promise<void> {
    track('pair_session_started');
    await this.refreshStatus();
    if (currentView(this.s) === 'pairing' || this.s.pairingModalOpen) {
      this.showPhonePin();
      return;
    }
    this.showPairToast(info);
  }

  // One toast, whatever the number of requests: those that come while it shows are counted in it
  // ("3 more devices want to pair"), as are those the back end folded into a request past its rate.
  private showPairToast(info: DeviceInfo | null): void {
    const folded = Math.max(0, Math.floor(Number(info?.alsoRequested) || 0));
    const now = Date.now();
    const shown = this.pairToast && now < this.pairToast.until ? this.pairToast : null;
    const toast = shown
      ? { ...shown, more: shown.more + 1 + folded }
      : { name: pairingDeviceName(info), more: folded, until: 0 };
    toast.until = now + PAIR_REQUEST_TOAST_MS;
    this.pairToast = toast;
    const body = t('pairRequest.toastBody', { deviceName: toast.name });
    this.notifier.show('info', t('pairRequest.toastTitle'), {
      id: PAIR_REQUEST_TOAST,
      description: toast.more > 0 ? `${body} ${t('pairRequest.moreDevices', { count: toast.more })}` : body,
      duration: PAIR_REQUEST_TOAST_MS,
      icon: null,
      position: 'top-center',
      action: { label: t('pairRequest.toastAction'), onClick: () => this.showPhonePin() },
      onClose: () => {
        if (this.pairToast === toast) this.pairToast = null;
      },
    });
  }

  onDeviceToast(p: DeviceToast | null): void {
    void this.reloadPaired();
    // The phone by the name it was paired under; its address only when it has none.
    const addr = p?.name || p?.addr || '';
    if (p?.kind === 'connected') {
      this.notifier.show('success', t('deviceToast.connectedTitle'), {
        description: t('deviceToast.connectedBody', { addr }),
      });
      track('device_connected');
    } else {
      this.notifier.show('info', t('deviceToast.disconnectedTitle'), {
        description: t('deviceToast.disconnectedBody', { addr }),
      });
      track('device_disconnected');
    }
  }

  async reloadServer(): Promise<void> {
    try {
      this.set({ server: await invoke<ServerInfo>('server_info') });
    } catch (e) {
      this.error(e);
    }
  }

  openSettings(section?: unknown): void {
    this.set({ settingsOpen: true, settingsSection: settingsSectionFor(section) });
    track('window_opened', { label: 'settings' });
  }

  closeSettings(): void {
    this.set({ settingsOpen: false });
  }

  // The back end's events, in place before anything is read: no change falls between a read and its
  // event.
  private listening: Promise<void> | null = null;
  private listenAll(): Promise<void> {
    const on = <T>(event: string, fn: (p: T) => void) =>
      listen<T>(event, fn).then(
        (u) => this.unlisteners.push(u),
        () => {},
      );
    return (this.listening ??= Promise.all([
      on('buttons-changed', () => {
        void this.reloadButtons();
        void this.reloadPages();
      }),
      on('pages-changed', () => void this.reloadPages()),
      // The layout changed elsewhere (a phone's edit): the grids and an open editor follow it.
      on('layout-changed', () => {
        void this.reloadButtons();
        void this.reloadPages();
      }),
      // The status snapshot follows the back end's word of each change; nothing of it is polled.
      on('mobile-connected', () => void this.refreshConnected()),
      on('mobile-disconnected', () => void this.refreshConnected()),
      on<PinStatus | null>('pairing-changed', (p) => this.applyPin(p ?? null)),
      on<GridSize>('grid-size-changed', (grid) => this.set({ grid })),
      on<boolean>('show-labels-changed', (showLabels) => this.set({ showLabels })),
      on<DeviceToast>('device-toast', (p) => this.onDeviceToast(p)),
      on<DeviceInfo>('pair-requested', (p) => void this.onPairRequested(p)),
      // Too many wrong PINs: the back end sends the notice in its own language, which this UI set.
      on<{ seconds?: number; title?: string; body?: string }>('pairing-locked', (p) =>
        this.notifier.show('warning', p?.title ?? '', { description: p?.body, duration: 30000 }),
      ),
      on('open-settings', (p) => this.openSettings(p)),
      on('show-pairing-screen', () => this.openPairingModal()),
      // The back end's word that its addresses changed: a network that came up after the start.
      on('network-changed', () => void this.reloadServer()),
    ]).then(() => {}));
  }

  // Everything the first view shows, asked for side by side; settles once all are answered.
  private readAll(): Promise<unknown> {
    // Listing the buttons seeds a new layout with its presets and its second page: the pages are
    // listed once that is done, or the first editor of a new layout would show one page.
    return Promise.allSettled([
      this.refreshStatus(),
      this.reloadServer(),
      this.reloadPaired(),
      this.reloadButtons().finally(() => this.reloadPages()),
      invoke<ShortcutInfo[]>('list_shortcuts').then(
        (shortcuts) => this.set({ shortcuts, shortcutsError: null }),
        (e) => {
          this.set({ shortcuts: [], shortcutsError: errorText(e) });
          this.error(e);
        },
      ),
      this.checkAccessibility(),
    ]);
  }

  // The first view's reads go out with the page's first commands, beside the keyring's status
  // rather than after its answer, so that the view is known one round trip after the script ran.
  // Their answers are kept as they come; nothing is issued (no PIN) before `start`.
  readAhead(): void {
    void this.listenAll().then(() => this.readAll());
  }

  // `readAhead`: what `readAhead` read is current (the keyring was open from its first answer);
  // else everything is read again, as the keyring's opening may have changed it.
  async start({ readAhead = false } = {}): Promise<void> {
    await this.listenAll();
    const reads = readAhead ? Promise.resolve() : this.readAll();
    // Its outcome is in the server information: a failed announcement shows as the discovery warning.
    invoke('local_network_request')
      .catch(() => {})
      .finally(() => void this.reloadServer());
    this.running = true;
    this.runPinClock();
    // What was read may call for a PIN: what was read ahead now, what is read again once all of it is
    // answered (an answer equal to what is held changes nothing, so calls for nothing).
    void reads.then(() => this.maybeAutoIssue());
    // A hidden or minimised window is left alone; back on screen it reads everything at once, since
    // its PIN's countdown rested meanwhile.
    this.timers.push(onVisibilityChange((visible) => visible && void this.refreshStatus(false)));
    this.timers.push(visiblePoll(() => void this.checkAccessibility(), ACCESSIBILITY_POLL_MS, { immediate: false }));
    if (typeof window !== 'undefined') window.addEventListener('focus', () => void this.checkAccessibility());
  }

  stop(): void {
    this.running = false;
    for (const halt of this.timers) halt();
    this.timers = [];
    this.pinClock?.();
    this.pinClock = null;
    for (const u of this.unlisteners) u();
    this.unlisteners = [];
    this.listening = null;
  }
}

function safeStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}
