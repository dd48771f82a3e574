import { act, createElement } from '../../ui/node_modules/react';
import { createRoot, type Root } from '../../ui/node_modules/react-dom/client';
import { initTranslations } from '../../ui/src/i18n';
import { SettingsDialog } from '../../ui/src/settings/SettingsDialog';
import { AdminPanel } from '../../ui/src/settings/AdminPanel';
import { installSettingsTexts } from '../../ui/src/settings/texts';
import { ShellStore } from '../../ui/src/shell/store';
import { ShellContext } from '../../ui/src/shell/useShell';
import { FakeBridge, flush } from './fakeBridge';
import { Toasts } from './fakeToasts';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

initTranslations('en');
installSettingsTexts();

const paired = [{ pubkey: 'pk-1', name: 'Phone', pairedAt: 1, modelName: 'Pixel 8', lastDisconnectedAt: 10 }];

function backend() {
  let notifications = true;
  let failWrite = false;
  const b = new FakeBridge()
    .on('plugin:autostart|is_enabled', () => false)
    .on('get_tray_visible', () => Promise.reject('database is locked'))
    .on('get_notifications_enabled', () => notifications)
    .on('set_notifications_enabled', (a) => {
      if (failWrite) return Promise.reject('disk full');
      notifications = a.enabled as boolean;
      return null;
    })
    .on('get_desktop_name', () => 'desk')
    .on('plugin:app|version', () => '1.2.0')
    .on('plugin:updater|check', () => null)
    .on('paired_devices', () => paired)
    .on('connected_devices', () => [])
    .on('forget_paired_device', () => [])
    .on('server_info', () => ({
      port: 8765,
      addresses: [],
      hasPhysicalLan: false,
      bindError: null,
      discoveryError: null,
    }))
    .on('obs_get_config', () => null)
    .on('obs_status', () => ({ configured: false, connected: false }));
  return { b, failWrites: (v: boolean) => (failWrite = v) };
}

let root: Root;
let host: HTMLDivElement;
const $ = (sel: string) => document.querySelector(sel) as HTMLElement | null;
const click = (el: Element | null) => act(async () => (el as HTMLElement).click());

async function mount(store: ShellStore, el: ReturnType<typeof createElement>) {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(createElement(ShellContext.Provider, { value: store }, el)));
  await act(flush);
}
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
});

describe('settings dialog', () => {
  test('switches: a failed read leaves a placeholder; a failed write keeps the shown value', async () => {
    const { b, failWrites } = backend();
    b.install();
    const store = new ShellStore(new Toasts(), null);
    store.openSettings();
    await mount(store, createElement(SettingsDialog));
    expect($('[data-testid=switch-tray]')?.getAttribute('role')).toBeNull();
    expect($('[data-testid=switch-autostart]')?.getAttribute('aria-checked')).toBe('false');
    const notify = () => $('[data-testid=switch-notifications]')!;
    expect(notify().getAttribute('aria-checked')).toBe('true');
    failWrites(true);
    await click(notify());
    await act(flush);
    expect(notify().getAttribute('aria-checked')).toBe('true');
    failWrites(false);
    await click(notify());
    await act(flush);
    expect(notify().getAttribute('aria-checked')).toBe('false');
    expect(b.calls.filter((c) => c.cmd === 'set_notifications_enabled').map((c) => c.args)).toEqual([
      { enabled: false },
      { enabled: false },
    ]);
    expect($('[data-testid=update-row]')?.textContent).toBe("You're up to date (1.2.0)");
  });

  test('open-settings: no payload opens general; a section that is not loaded opens empty under its name', async () => {
    backend().b.install();
    const store = new ShellStore(new Toasts(), null);
    const shown = () => ({
      section: [...document.querySelectorAll<HTMLElement>('.set-section')]
        .filter((e) => !e.hidden)
        .map((e) => [e.dataset.section, e.textContent]),
      tab: $('.set-tab[aria-current=page]')?.dataset.testid ?? null,
    });
    store.openSettings(null);
    await mount(store, createElement(SettingsDialog));
    expect(shown().section.map(([key]) => key)).toEqual(['general']);
    expect(shown().tab).toBe('settings-tab-general');
    await act(async () => store.openSettings('not-loaded'));
    expect(shown()).toEqual({ section: [['not-loaded', '']], tab: null });
  });

  test('devices: forgetting asks first, then shows the returned list; the pairing button asks for the pairing screen', async () => {
    const { b } = backend();
    b.install();
    const store = new ShellStore(new Toasts(), null);
    store.openSettings('connection');
    await mount(store, createElement(SettingsDialog));
    expect($('[data-section=connection]')?.hidden).toBe(false);
    expect($('[data-section=general]')?.hidden).toBe(true);
    expect(document.querySelectorAll('[data-testid=paired-device]')).toHaveLength(1);
    expect($('[data-testid=server-address]')?.textContent).toBe('—');
    const forget = [...document.querySelectorAll('[data-testid=paired-device] button')][0];
    await click(forget);
    expect($('[data-testid=confirm-dialog]')?.textContent).toContain('Disconnect Pixel 8?');
    expect(b.count('forget_paired_device')).toBe(0);
    await click($('[data-testid=confirm-ok]'));
    await act(flush);
    expect(b.calls.find((c) => c.cmd === 'forget_paired_device')?.args).toEqual({ pubkey: 'pk-1' });
    expect(document.querySelectorAll('[data-testid=paired-device]')).toHaveLength(0);
    expect($('[data-section=connection]')?.textContent).toContain('No paired devices yet.');
    await click($('[data-testid=connect-another]'));
    expect(b.emitted.map((e) => e.event)).toContain('show-pairing-screen');
  });
});

describe('admin panel', () => {
  const chord = () =>
    act(async () => {
      window.dispatchEvent(
        new KeyboardEvent('keydown', { code: 'KeyK', key: 'k', ctrlKey: true, altKey: true, metaKey: true }),
      );
    });

  test('the chord toggles it, is not passed on, and a failed entry toasts and stays open', async () => {
    const b = new FakeBridge()
      .on('reset_buttons_to_defaults', () => Promise.reject('storage: database is locked'))
      .install();
    const toasts = new Toasts();
    const store = new ShellStore(toasts, null);
    await mount(store, createElement(AdminPanel, { notifier: toasts }));
    let passedOn = 0;
    const later = () => passedOn++;
    window.addEventListener('keydown', later);
    await chord();
    expect(store.state.adminOpen).toBe(true);
    expect(passedOn).toBe(0);
    await click($('[data-testid=admin-resetButtons]'));
    await click($('[data-testid=confirm-ok]'));
    await act(flush);
    expect(b.count('reset_buttons_to_defaults')).toBe(1);
    expect(toasts.shown).toEqual([{ tone: 'error', title: 'storage: database is locked' }]);
    expect(store.state.adminOpen).toBe(true);
    expect($('[data-testid=admin-resetButtons]')?.hasAttribute('disabled')).toBe(false);
    await chord();
    expect(store.state.adminOpen).toBe(false);
    window.removeEventListener('keydown', later);
  });
});
