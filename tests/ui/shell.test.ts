import {
  ACCESSIBILITY_POLL_MS,
  currentView,
  groupButtons,
  pairingDeviceName,
  ShellStore,
  wantedWindowSize,
  initialState,
} from '../../ui/src/shell/store';
import { countdownText, networkWarning, pairingLink } from '../../ui/src/shell/links';
import { initTranslations } from '../../ui/src/i18n';
import type { Notifier, Tone, ToastOptions } from '../../ui/src/shell/notify';
import type { ButtonDef, PinStatus, ServerInfo } from '../../ui/src/lib/types';
import { keyCaps, keyPlatform, shortcutHint } from '../../ui/src/shell/keySymbols';
import { FakeBridge, flush } from './fakeBridge';
import { act, createElement } from '../../ui/node_modules/react';
import { createRoot } from '../../ui/node_modules/react-dom/client';
import { Countdown } from '../../ui/src/pairing/Countdown';
import { ShellContext } from '../../ui/src/shell/useShell';

class Toasts implements Notifier {
  shown: Array<{ tone: Tone; title: string; opts?: ToastOptions }> = [];
  show(tone: Tone, title: string, opts?: ToastOptions) {
    this.shown.push({ tone, title, opts });
  }
  dismiss() {}
}

const server = (over: Partial<ServerInfo> = {}): ServerInfo => ({
  port: 8765,
  addresses: ['192.168.1.20'],
  hasPhysicalLan: true,
  bindError: null,
  discoveryError: null,
  ...over,
});

// A back end with a pairing slot whose PIN can be expired by the test.
function backend(opts: { paired?: unknown[]; addresses?: string[] } = {}) {
  let pin: PinStatus | null = null;
  let issued = 0;
  const b = new FakeBridge()
    .on('pairing_status', () => pin)
    .on('connected_devices', () => [])
    .on('get_grid_size', () => ({ cols: 2, rows: 3 }))
    .on('get_show_labels', () => false)
    .on('server_info', () => server({ addresses: opts.addresses ?? ['192.168.1.20'] }))
    .on('paired_devices', () => opts.paired ?? [])
    .on('list_pages', () => [{ id: 'default-2x3', name: '1', position: 0 }])
    .on('list_buttons', () => [])
    .on('list_shortcuts', () => [])
    .on('local_network_request', () => true)
    .on('accessibility_status', () => true)
    .on('plugin:window|set_size', () => null)
    .on('issue_pairing_pin', () => {
      issued++;
      pin = { pin: String(issued).padStart(6, '0'), secondsRemaining: 59 };
      return pin;
    })
    .on('cancel_pairing', () => {
      pin = null;
      return null;
    });
  const step = () => {
    if (pin) pin = { ...pin, secondsRemaining: pin.secondsRemaining - 1 };
  };
  return { b: b.install(), expire: () => (pin = null), step, issued: () => issued };
}

async function started(store: ShellStore) {
  await store.start();
  for (let i = 0; i < 5; i++) await flush();
}

describe('shell', () => {
  let store: ShellStore;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    initTranslations('en');
  });
  afterEach(() => {
    store?.stop();
    vi.useRealTimers();
  });

  it('a fresh desktop shows the pairing view at 400x540 with a PIN issued once an address is known', async () => {
    const be = backend();
    store = new ShellStore(new Toasts(), null);
    await started(store);
    expect(currentView(store.state)).toBe('pairing');
    expect(be.issued()).toBe(1);
    expect(store.state.pin?.pin).toBe('000001');
    expect(be.b.calls.filter((c) => c.cmd === 'plugin:window|set_size').map((c) => c.args)).toEqual([
      { width: 400, height: 540 },
    ]);
    expect(be.b.count('local_network_request')).toBe(1);
  });

  // The first view's reads go out before the keyring's answer; `start` then reads nothing again
  // when they are current, and everything again when the keyring opened only later.
  // (The server information is read once more after the announcement.)
  const FIRST_READS = ['pairing_status', 'connected_devices', 'paired_devices', 'list_buttons', 'accessibility_status'];
  it.each([
    ['the keyring open from its first answer: each first read is asked once', true, 1],
    ['the keyring opened later: each first read is asked again', false, 2],
  ] as const)('read ahead, %s', async (_, current, times) => {
    const be = backend();
    store = new ShellStore(new Toasts(), null);
    store.readAhead();
    for (let i = 0; i < 5; i++) await flush();
    // The view is known before the shell starts; no PIN is issued until it has.
    expect(currentView(store.state)).toBe('pairing');
    expect(be.issued()).toBe(0);
    await store.start({ readAhead: current });
    for (let i = 0; i < 5; i++) await flush();
    for (const cmd of FIRST_READS) expect([cmd, be.b.count(cmd)]).toEqual([cmd, times]);
    expect(be.issued()).toBe(1);
    expect(store.state.pin?.pin).toBe('000001');
    expect(be.b.count('local_network_request')).toBe(1);
  });

  it("read ahead: an event between a read and the shell's start is kept, not taken back by the read", async () => {
    const be = backend();
    store = new ShellStore(new Toasts(), null);
    store.readAhead();
    for (let i = 0; i < 5; i++) await flush();
    be.b.fire('grid-size-changed', { cols: 5, rows: 5 });
    await store.start({ readAhead: true });
    for (let i = 0; i < 5; i++) await flush();
    expect(store.state.grid).toEqual({ cols: 5, rows: 5 });
  });

  it('without an address no PIN is issued until the user asks', async () => {
    const be = backend({ addresses: [] });
    store = new ShellStore(new Toasts(), null);
    await started(store);
    expect(be.issued()).toBe(0);
    await store.requestPin();
    expect(store.state.pin).not.toBeNull();
  });

  it('an expired PIN is replaced on the pairing view and dropped in the editor', async () => {
    const be = backend();
    store = new ShellStore(new Toasts(), null);
    await started(store);
    be.expire();
    await store.refreshStatus();
    await flush();
    expect(be.issued()).toBe(2);

    const be2 = backend({ paired: [{ pubkey: 'k', name: 'Phone', pairedAt: 1 }] });
    const editor = new ShellStore(new Toasts(), null);
    await started(editor);
    expect(currentView(editor.state)).toBe('editor');
    await editor.requestPin();
    be2.expire();
    await editor.refreshStatus();
    expect(editor.state.pin).toBeNull();
    expect(be2.issued()).toBe(1);
    editor.stop();
  });

  it('a step of the PIN countdown reaches the countdown alone; a new PIN reaches the snapshot', async () => {
    const be = backend();
    store = new ShellStore(new Toasts(), null);
    await started(store);
    expect(store.countdown()).toBe(59);
    const views = vi.fn();
    const countdowns = vi.fn();
    store.subscribe(views);
    store.subscribeCountdown(countdowns);
    be.step();
    await store.refreshStatus();
    expect(store.countdown()).toBe(58);
    expect(countdowns).toHaveBeenCalledTimes(1);
    expect(views).not.toHaveBeenCalled();
    await store.refreshStatus(); // the same answer: nothing at all
    expect(countdowns).toHaveBeenCalledTimes(1);

    be.expire();
    await store.refreshStatus();
    await flush();
    expect(store.state.pin?.pin).toBe('000002');
    expect(store.countdown()).toBe(59);
    expect(views).toHaveBeenCalled();
  });

  it("the countdown steps on the page's clock; at zero the slot is asked until the PIN is gone, then replaced", async () => {
    const be = backend();
    store = new ShellStore(new Toasts(), null);
    await started(store);
    const asked = be.b.calls.length;
    const seen: number[] = [];
    store.subscribeCountdown(() => seen.push(store.countdown()));
    for (let i = 0; i < 3; i++) {
      vi.advanceTimersByTime(1000);
      await flush();
    }
    expect(seen).toEqual([58, 57, 56]);
    expect(be.b.calls.length).toBe(asked); // nothing asked while it counts down

    // The back end rounds down: at zero the PIN may still be there for under a second.
    for (let i = 0; i < 59; i++) be.step();
    vi.advanceTimersByTime(56000);
    await flush();
    expect(store.countdown()).toBe(0);
    expect(be.b.count('pairing_status')).toBe(2);
    expect(store.state.pin?.pin).toBe('000001');
    be.expire();
    vi.advanceTimersByTime(1000);
    for (let i = 0; i < 3; i++) await flush();
    expect(be.b.count('pairing_status')).toBe(3);
    expect(store.state.pin?.pin).toBe('000002');
    expect(store.countdown()).toBe(59);
  });

  it("pairing-changed from a phone's proof: a used-up PIN is replaced on the pairing view, a kept one only re-times the countdown", async () => {
    const be = backend();
    store = new ShellStore(new Toasts(), null);
    await started(store);
    const views = vi.fn();
    store.subscribe(views);
    be.b.fire('pairing-changed', { pin: '000001', secondsRemaining: 40 });
    expect(store.countdown()).toBe(40);
    expect(views).not.toHaveBeenCalled();
    be.expire();
    be.b.fire('pairing-changed', null);
    for (let i = 0; i < 3; i++) await flush();
    expect(be.issued()).toBe(2);
    expect(store.state.pin?.pin).toBe('000002');
  });

  it('the first connection switches to the editor at 640x640, without any pairing', async () => {
    const be = backend();
    store = new ShellStore(new Toasts(), null);
    await started(store);
    be.b.on('connected_devices', () => [{ pubkey: 'k', addr: '192.168.1.5:5000', connectedAt: 1 }]);
    await store.refreshStatus();
    expect(currentView(store.state)).toBe('editor');
    be.b.on('connected_devices', () => []);
    await store.refreshStatus();
    expect(currentView(store.state)).toBe('editor');
    expect(be.b.calls.filter((c) => c.cmd === 'plugin:window|set_size').map((c) => c.args.width)).toEqual([400, 640]);
  });

  it('a failed refresh shows one error and keeps the snapshot; a failed PIN request stops the automatic issue', async () => {
    const be = backend();
    const toasts = new Toasts();
    store = new ShellStore(toasts, null);
    await started(store);
    be.b.on('connected_devices', () => Promise.reject('storage: database is locked'));
    await store.refreshStatus();
    expect(toasts.shown.map((t) => t.title)).toEqual(['storage: database is locked']);
    expect(store.state.pin?.pin).toBe('000001');
    be.b.on('issue_pairing_pin', () => Promise.reject('PIN evaporated immediately after issue'));
    await store.requestPin();
    expect(store.state.autoIssue).toBe(false);
    expect(store.state.busy).toBe(false);
  });

  it('after many wrong PINs the next PIN waits for the user, and a PIN drawn after wrong ones says so', async () => {
    const be = backend();
    store = new ShellStore(new Toasts(), null);
    await started(store);
    expect(store.state.pin?.pin).toBe('000001');
    // The back end retired the PIN after the hour's wrong proofs: the automatic issue gets no PIN.
    be.b.on('issue_pairing_pin', (args) =>
      args.confirm ? { pin: '000777', secondsRemaining: 59, wrongPinsTried: true } : null,
    );
    be.b.fire('pairing-changed', null);
    for (let i = 0; i < 3; i++) await flush();
    expect(store.state).toMatchObject({ pin: null, pinWaits: true, autoIssue: false, busy: false });
    const asked = be.b.calls.filter((c) => c.cmd === 'issue_pairing_pin').length;
    await store.refreshStatus();
    expect(be.b.calls.filter((c) => c.cmd === 'issue_pairing_pin').length).toBe(asked);
    await store.requestPin(true);
    expect(be.b.calls.at(-1)).toMatchObject({ cmd: 'issue_pairing_pin', args: { confirm: true } });
    expect(store.state).toMatchObject({ pinWaits: false, autoIssue: true });
    expect(store.state.pin).toEqual({ pin: '000777', secondsRemaining: 59, wrongPinsTried: true });
  });

  it('pair-requested on the pairing view shows the PIN dialog in mode code', async () => {
    const be = backend();
    store = new ShellStore(new Toasts(), null);
    await started(store);
    await be.b.invoke('issue_pairing_pin');
    be.b.fire('pair-requested', { deviceName: 'Pixel', addr: '192.168.1.5' });
    await flush();
    expect(store.state.phoneRequested).toBe(true);
    expect(store.state.pin?.pin).toBe('000002');
    expect(store.state.pinMode).toBe('code');
    store.setPinMode('qr');
    expect(store.state.phoneRequested).toBe(false);
  });

  it('pair-requested in the editor raises a toast whose action shows the PIN', async () => {
    const be = backend({ paired: [{ pubkey: 'k', name: 'Phone', pairedAt: 1 }] });
    const toasts = new Toasts();
    store = new ShellStore(toasts, null);
    await started(store);
    // The phone session issues the PIN before it emits the event.
    await be.b.invoke('issue_pairing_pin');
    be.b.fire('pair-requested', { deviceName: '  device ', addr: '192.168.1.5' });
    await flush();
    const toast = toasts.shown.at(-1)!;
    expect(toast).toMatchObject({
      tone: 'info',
      title: 'New device wants to pair',
      opts: { description: 'A new device is requesting to pair.', duration: 60000 },
    });
    toast.opts!.action!.onClick();
    expect(store.state).toMatchObject({ phoneRequested: true, pinMode: 'code' });
  });

  it.each([
    ['a name of 40 characters', 'n'.repeat(40), 'n'.repeat(40)],
    ['one of 41', 'n'.repeat(41), 'n'.repeat(40) + '…'],
    ['a phone of 60,000 characters', 'Pixel '.repeat(10000), 'Pixel '.repeat(6) + 'Pixe…'],
    ['characters outside the BMP, never split', '📱'.repeat(100), '📱'.repeat(40) + '…'],
    ['blanks at the cut', 'a'.repeat(39) + '     b', 'a'.repeat(39) + '…'],
  ])('the device name of a pairing request is shown shortened: %s', (_, name, want) => {
    expect(pairingDeviceName({ deviceName: name })).toBe(want);
  });

  it('pairing requests while the toast shows are counted in that one toast, with those the back end folded', async () => {
    const be = backend({ paired: [{ pubkey: 'k', name: 'Phone', pairedAt: 1 }] });
    const toasts = new Toasts();
    store = new ShellStore(toasts, null);
    await started(store);
    await be.b.invoke('issue_pairing_pin');
    const shownBefore = toasts.shown.length;
    const request = async (info: object) => {
      be.b.fire('pair-requested', info);
      for (let i = 0; i < 3; i++) await flush();
      return toasts.shown.at(-1)!;
    };
    // Many phones, each with a name as long as a message allows: one toast, its text short.
    const long = 'x'.repeat(60000);
    expect((await request({ deviceName: 'Pixel', addr: '10.0.0.1:1' })).opts?.description).toBe(
      'Pixel is requesting to pair.',
    );
    expect((await request({ deviceName: long, addr: '10.0.0.2:1' })).opts?.description).toBe(
      'Pixel is requesting to pair. 1 more device wants to pair.',
    );
    for (let i = 0; i < 200; i++) await request({ deviceName: long, addr: `10.0.1.${i}:1` });
    const last = await request({ deviceName: long, addr: '10.0.2.1:1', alsoRequested: 5 });
    expect(last.opts?.description).toBe('Pixel is requesting to pair. 207 more devices want to pair.');
    const shown = toasts.shown.slice(shownBefore);
    expect(new Set(shown.map((t) => t.opts?.id))).toEqual(new Set(['pair-request']));
    expect(Math.max(...shown.map((t) => (t.opts?.description ?? '').length))).toBeLessThan(200);
    // Gone (dismissed, or its time over): the next request has a toast of its own, which counts
    // the requests folded into it.
    last.opts!.onClose!();
    expect((await request({ deviceName: 'Galaxy', addr: '10.0.3.1:1', alsoRequested: 2 })).opts?.description).toBe(
      'Galaxy is requesting to pair. 2 more devices want to pair.',
    );
    vi.setSystemTime(Date.now() + 60001);
    expect((await request({ deviceName: 'Nokia', addr: '10.0.3.2:1' })).opts?.description).toBe(
      'Nokia is requesting to pair.',
    );
  });

  it('device-toast reloads the paired list and names the phone, or gives its address when it has no name', async () => {
    const be = backend({ paired: [{ pubkey: 'k', name: 'Phone', pairedAt: 1 }] });
    const toasts = new Toasts();
    store = new ShellStore(toasts, null);
    await started(store);
    const before = be.b.count('paired_devices');
    be.b.fire('device-toast', { kind: 'connected', addr: '127.0.3.1:49301', name: 'Pixel 8' });
    be.b.fire('device-toast', { kind: 'disconnected', addr: '127.0.3.1:49301', name: 'Pixel 8' });
    be.b.fire('device-toast', { kind: 'connected', addr: '192.168.1.5:6000' });
    expect(be.b.count('paired_devices')).toBe(before + 3);
    expect(toasts.shown.slice(-3).map((t) => [t.tone, t.opts?.description])).toEqual([
      ['success', 'A mobile device connected (Pixel 8).'],
      ['info', 'A mobile device disconnected (Pixel 8).'],
      ['success', 'A mobile device connected (192.168.1.5:6000).'],
    ]);
  });

  it('lists the pages once the buttons are listed, which seeds a new layout with its second page', async () => {
    const be = backend({ paired: [{ pubkey: 'k', name: 'Phone', pairedAt: 1 }] });
    const one = [{ id: 'default-2x3', name: '1', position: 0 }];
    // The buttons are answered once the store has started, seeding the second page as they are.
    let seeded = false;
    let answerButtons = () => {};
    be.b.on(
      'list_buttons',
      () =>
        new Promise((r) => {
          answerButtons = () => {
            seeded = true;
            r([]);
          };
        }),
    );
    be.b.on('list_pages', () => (seeded ? [...one, { id: 'p2', name: '2', position: 1 }] : one));
    store = new ShellStore(new Toasts(), null);
    await started(store);
    answerButtons();
    for (let i = 0; i < 5; i++) await flush();
    expect(store.state.pages.map((p) => p.id)).toEqual(['default-2x3', 'p2']);
  });

  it('listings run one at a time: a burst of changes during one is read by one more, which shows them', async () => {
    const be = backend({ paired: [{ pubkey: 'k', name: 'Phone', pairedAt: 1 }] });
    const one = [{ id: 'default-2x3', name: '1', position: 0 }];
    const two = [...one, { id: 'p2', name: '2', position: 1 }];
    // The start's listing runs before the second page is made and is answered last.
    let answerFirst: (v: unknown) => void = () => {};
    let asked = 0;
    be.b.on('list_pages', () => (++asked === 1 ? new Promise((r) => (answerFirst = r)) : two));
    be.b.on('list_buttons', () => []);
    store = new ShellStore(new Toasts(), null);
    await started(store);
    for (let i = 0; i < 5; i++) be.b.fire('pages-changed', null);
    for (let i = 0; i < 5; i++) be.b.fire('layout-changed', null);
    await flush();
    expect(be.b.count('list_pages')).toBe(1);
    // The start's listing, the one the burst started and one more for the rest of it.
    expect(be.b.count('list_buttons')).toBe(3);
    answerFirst(one);
    await flush();
    expect(store.state.pages.length).toBe(2);
    expect(be.b.count('list_pages')).toBe(2);
    // In order, each answer is shown.
    be.b.on('list_pages', () => one);
    await store.reloadPages();
    expect(store.state.pages.length).toBe(1);
  });

  it("a listing asked for before a page's newer buttons does not take them back", async () => {
    const be = backend({ paired: [{ pubkey: 'k', name: 'Phone', pairedAt: 1 }] });
    const pasted = { id: 'b', pageId: 'p1', position: 8, label: 'B', actionType: 'text', actionValue: 'x' };
    const answers: Array<(v: unknown) => void> = [];
    be.b.on('list_buttons', () => new Promise((r) => answers.push(r)));
    store = new ShellStore(new Toasts(), null);
    await started(store);
    // The start's listing is still out when the grid stores a paste and shows its page's buttons.
    store.setPageButtons('p1', [pasted as never]);
    be.b.fire('buttons-changed', null);
    await flush();
    answers[0]([]);
    await flush();
    expect(store.state.buttonsByPage.p1?.map((b) => b.id)).toEqual(['b']);
    expect(answers.length).toBe(2);
    answers[1]([pasted]);
    await flush();
    expect(store.state.buttonsByPage.p1?.map((b) => b.id)).toEqual(['b']);
  });

  it("pairing-locked shows the back end's notice as a warning", async () => {
    const be = backend();
    const toasts = new Toasts();
    store = new ShellStore(toasts, null);
    await started(store);
    be.b.fire('pairing-locked', {
      seconds: 30,
      title: 'Pairing paused',
      body: 'Phones cannot ask for a PIN for 30 seconds.',
    });
    expect(toasts.shown.at(-1)).toMatchObject({
      tone: 'warning',
      title: 'Pairing paused',
      opts: { description: 'Phones cannot ask for a PIN for 30 seconds.', duration: 30000 },
    });
  });

  it('a failing list_buttons keeps the previous buttons and shows the error once', async () => {
    const be = backend();
    const toasts = new Toasts();
    store = new ShellStore(toasts, null);
    await started(store);
    be.b.on('list_buttons', () => [
      { id: 'a', pageId: 'p1', position: 0 },
      { id: 'x', position: 1 },
    ]);
    await store.reloadButtons();
    be.b.on('list_buttons', () => Promise.reject('storage: no such table'));
    await store.reloadButtons();
    expect(Object.keys(store.state.buttonsByPage)).toEqual(['p1']);
    expect(toasts.shown.filter((t) => t.title === 'storage: no such table').length).toBe(1);
  });

  it('the modal closes when a phone connects or a device becomes paired, and a growing paired list closes it', async () => {
    const be = backend({ paired: [{ pubkey: 'k', name: 'Phone', pairedAt: 1 }] });
    store = new ShellStore(new Toasts(), null);
    await started(store);
    store.openPairingModal();
    await flush();
    be.b.on('connected_devices', () => [{ pubkey: 'k2', addr: 'a', connectedAt: 1 }]);
    await store.refreshStatus();
    expect(store.state.pairingModalOpen).toBe(false);
    expect(store.state.pin).not.toBeNull();
    store.openPairingModal();
    be.b.on('paired_devices', () => [
      { pubkey: 'k', name: 'Phone', pairedAt: 1 },
      { pubkey: 'k3', name: 'Tab', pairedAt: 2 },
    ]);
    await store.reloadPaired();
    expect(store.state.pairingModalOpen).toBe(false);
    store.openPairingModal();
    store.closePairingModal();
    await flush();
    expect(store.state.pin).toBeNull();
    expect(be.b.count('cancel_pairing')).toBeGreaterThanOrEqual(1);
    expect(await be.b.invoke('pairing_status')).toBeNull();
  });

  it('an idle editor asks the back end nothing but the slow permission poll', async () => {
    const be = backend({ paired: [{ pubkey: 'k', name: 'Phone', pairedAt: 1 }] });
    store = new ShellStore(new Toasts(), null);
    await started(store);
    let renders = 0;
    store.subscribe(() => renders++);
    const asked = be.b.calls.length;
    vi.advanceTimersByTime(ACCESSIBILITY_POLL_MS * 3);
    await flush();
    expect(be.b.calls.slice(asked).map((c) => c.cmd)).toEqual(Array(3).fill('accessibility_status'));
    expect(renders).toBe(0);
  });

  it.each([
    ['grid-size-changed', { cols: 2, rows: 3 }, { cols: 3, rows: 4 }, 'get_grid_size', (s: ShellStore) => s.state.grid],
    ['show-labels-changed', false, true, 'get_show_labels', (s: ShellStore) => s.state.showLabels],
  ] as const)(
    '%s with the value held renders nothing; a new value renders once without a read',
    async (event, same, changed, read, held) => {
      const be = backend({ paired: [{ pubkey: 'k', name: 'Phone', pairedAt: 1 }] });
      store = new ShellStore(new Toasts(), null);
      await started(store);
      let renders = 0;
      store.subscribe(() => renders++);
      const reads = be.b.count(read);
      be.b.fire(event, same);
      expect(renders).toBe(0);
      be.b.fire(event, changed);
      expect(renders).toBe(1);
      expect(held(store)).toEqual(changed);
      expect(be.b.count(read)).toBe(reads);
    },
  );

  it('the editor without a PIN reads no pairing slot; a phone request still reads it', async () => {
    const be = backend({ paired: [{ pubkey: 'k', name: 'Phone', pairedAt: 1 }] });
    store = new ShellStore(new Toasts(), null);
    await started(store);
    const before = be.b.count('pairing_status');
    vi.advanceTimersByTime(3000);
    await flush();
    expect(be.b.count('pairing_status')).toBe(before);
    await be.b.invoke('issue_pairing_pin');
    be.b.fire('pair-requested', { deviceName: 'Pixel', addr: '192.168.1.5:5000' });
    for (let i = 0; i < 3; i++) await flush();
    expect(be.b.count('pairing_status')).toBe(before + 1);
    expect(store.state.pin?.pin).toBe('000001');
  });

  it('a phone that connects is listed at once and one that leaves is dropped at once, with notifications off', async () => {
    const be = backend({ paired: [{ pubkey: 'k', name: 'Phone', pairedAt: 1 }] });
    store = new ShellStore(new Toasts(), null);
    await started(store);
    be.b.on('connected_devices', () => [{ pubkey: 'k', addr: '192.168.1.5:5000', connectedAt: 1 }]);
    be.b.fire('mobile-connected', null);
    await flush();
    expect(store.state.connected.map((d) => d.pubkey)).toEqual(['k']);
    be.b.on('connected_devices', () => []);
    be.b.fire('mobile-disconnected', null);
    await flush();
    expect(store.state.connected).toEqual([]);
  });

  it('nothing runs while the window is hidden; showing it reads the status at once and the countdown goes on from it', async () => {
    const be = backend();
    store = new ShellStore(new Toasts(), null);
    await started(store);
    const setHidden = (hidden: boolean) => {
      Object.defineProperty(document, 'visibilityState', { value: hidden ? 'hidden' : 'visible', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    };
    try {
      setHidden(true);
      const hiddenAt = be.b.calls.length;
      const steps = vi.fn();
      store.subscribeCountdown(steps);
      vi.advanceTimersByTime(ACCESSIBILITY_POLL_MS * 2);
      await flush();
      expect(be.b.calls.length).toBe(hiddenAt);
      expect(steps).not.toHaveBeenCalled();
      for (let i = 0; i < 20; i++) be.step();
      setHidden(false);
      await flush();
      expect(
        be.b.calls
          .slice(hiddenAt)
          .map((c) => c.cmd)
          .sort(),
      ).toEqual(['accessibility_status', 'connected_devices', 'get_grid_size', 'get_show_labels', 'pairing_status']);
      expect(store.countdown()).toBe(39);
      vi.advanceTimersByTime(1000);
      expect(store.countdown()).toBe(38);
    } finally {
      setHidden(false);
    }
  });
});

describe('countdown', () => {
  it('a step rewrites its text node at once, without a render; unmounted, it hears nothing', async () => {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    const store = new ShellStore(new Toasts(), null);
    store.set({ pin: { pin: '000001', secondsRemaining: 59 } });
    const host = document.createElement('div');
    document.body.append(host);
    const root = createRoot(host);
    await act(async () =>
      root.render(createElement(ShellContext.Provider, { value: store }, createElement(Countdown))),
    );
    const box = host.querySelector('.countdown > span')!;
    const node = box.firstChild;
    expect(box.textContent).toBe('0:59');
    store.set({ pin: { pin: '000001', secondsRemaining: 8 } });
    expect(box.textContent).toBe('0:08');
    expect(box.firstChild).toBe(node);
    await act(async () => root.unmount());
    store.set({ pin: { pin: '000001', secondsRemaining: 7 } });
    expect(node?.nodeValue).toBe('0:08');
    host.remove();
  });
});

describe('shell helpers', () => {
  it.each([
    [{ accessibilityGranted: null }, null],
    [
      { accessibilityGranted: false, pairedLoaded: true },
      { width: 330, height: 440 },
    ],
    [{ accessibilityGranted: true, pairedLoaded: false }, null],
    [
      { accessibilityGranted: true, pairedLoaded: true },
      { width: 400, height: 540 },
    ],
    [
      { accessibilityGranted: true, pairedLoaded: true, hasEverConnected: true },
      { width: 640, height: 640 },
    ],
  ])('window size for %j', (patch, want) => {
    expect(wantedWindowSize({ ...initialState(), permissionsAcknowledged: true, ...patch })).toEqual(want);
  });

  it('groups buttons by page and drops those without one', () => {
    const g = groupButtons([
      { id: 'a', pageId: 'p' },
      { id: 'b', pageId: null },
      { id: 'c', pageId: 'q' },
      { id: 'd', pageId: 'p' },
    ] as ButtonDef[]);
    expect(Object.fromEntries(Object.entries(g).map(([k, v]) => [k, v.map((b) => b.id)]))).toEqual({
      p: ['a', 'd'],
      q: ['c'],
    });
  });

  it.each([
    [{ deviceName: ' Pixel 8 ' }, 'Pixel 8'],
    [{ deviceName: 'device' }, 'A new device'],
    [{}, 'A new device'],
    [null, 'A new device'],
  ])('device name %j', (info, want) => {
    initTranslations('en');
    expect(pairingDeviceName(info)).toBe(want);
  });

  it('pairing link keeps leading zeros and needs a pin and an address', () => {
    expect(pairingLink(['192.168.1.20', '10.0.0.2'], 8765, '001234')).toBe(
      'https://vorpane.app/pair?host=192.168.1.20&port=8765&pin=001234',
    );
    expect(pairingLink([], 8765, '001234')).toBeNull();
    expect(pairingLink(['192.168.1.20'], 8765, undefined)).toBeNull();
  });

  it.each([
    [5, '0:05'],
    [59, '0:59'],
    [0, '0:00'],
  ])('countdown %d', (s, want) => expect(countdownText(s)).toBe(want));

  it.each([
    [server({ bindError: 'address in use', discoveryError: 'dns-sd: x' }), 'pairing-bind-error'],
    [server({ addresses: [] }), 'pairing-no-lan'],
    [server({ hasPhysicalLan: false, discoveryError: 'dns-sd: x' }), 'pairing-no-lan'],
    [server({ discoveryError: 'dns-sd: collision' }), 'pairing-discovery-error'],
    [server(), null],
    [null, null],
  ])('network warning %#', (s, want) => expect(networkWarning(s)).toBe(want));
});

describe('key caps', () => {
  it.each([
    ['ctrl+shift+k', 'linux', ['Ctrl', 'Shift', 'K']],
    ['cmd+alt+space', 'linux', ['Super', 'Alt', 'Space']],
    ['ctrl+backspace', 'linux', ['Ctrl', 'Backspace']],
    ['shift+up', 'linux', ['Shift', '↑']],
    ['ctrl+shift+k', 'mac', ['⌃', '⇧', 'K']],
    ['cmd+f13', 'mac', ['⌘', 'F13']],
    ['ctrl+alt+delete', 'windows', ['Ctrl', 'Alt', '⌦']],
    ['cmd+space', 'windows', ['⊞', '␣']],
  ] as const)('%s on %s', (combo, platform, want) => expect(keyCaps(combo, platform)).toEqual(want));

  it.each([
    ['Win32', 'Mozilla/5.0 (Windows NT 10.0)', 'windows'],
    ['MacIntel', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 'mac'],
    ['Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'linux'],
  ])('platform %s', (platform, ua, want) => expect(keyPlatform(platform, ua)).toBe(want));

  it.each([
    ['C', 'linux', 'Ctrl+C'],
    ['C', 'mac', '⌘C'],
  ] as const)('menu hint for %s on %s', (key, platform, want) => expect(shortcutHint(key, platform)).toBe(want));
});
