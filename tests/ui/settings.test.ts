import { UpdateStore, percentOf } from '../../ui/src/settings/updateStore';
import { demoButtons, fullReset, isClaudeEmail, layDemoGrid } from '../../ui/src/settings/demoGrid';
import {
  LinkDeduper,
  deliverLink,
  onVorpaneLink,
  parseVorpaneLink,
  startShellEvents,
  onMobileConnected,
  onClaudeLoginSuccess,
} from '../../ui/src/settings/shellEvents';
import { isAdminChord } from '../../ui/src/settings/AdminPanel';
import { sectionOf } from '../../ui/src/settings/SettingsDialog';
import { setAnalyticsSink } from '../../ui/src/shell/analytics';
import { initTranslations } from '../../ui/src/i18n';
import type { ButtonDef } from '../../ui/src/lib/types';
import { startPluginEvents } from '../../ui/src/plugins/dispatch';
import { listen } from '../../ui/src/lib/bridge';
import { FakeBridge, flush } from './fakeBridge';

initTranslations('en');

function stages(): Array<Record<string, unknown>> {
  const seen: Array<Record<string, unknown>> = [];
  setAnalyticsSink((event, params) => event === 'updater_event' && seen.push(params ?? {}));
  return seen;
}

describe('update store', () => {
  afterEach(() => setAnalyticsSink(null));

  test('percentage of received bytes, capped, zero while the total is unknown', () => {
    const cases: Array<[number, number, number]> = [
      [0, 0, 0],
      [500, 0, 0],
      [50, 200, 25],
      [300, 200, 100],
      [200, 200, 100],
    ];
    for (const [got, total, want] of cases) expect(percentOf(got, total)).toBe(want);
  });

  test('first subscriber checks once; download reports progress, then ready', async () => {
    const seen = stages();
    let resolveInstall!: () => void;
    const b = new FakeBridge()
      .on('plugin:updater|check', () => ({ version: '1.3.0', currentVersion: '1.2.0' }))
      .on('plugin:updater|download_and_install', () => new Promise<void>((r) => (resolveInstall = r)))
      .install();
    const u = new UpdateStore();
    const unsub = u.subscribe(() => {});
    u.subscribe(() => {});
    await flush();
    expect(b.count('plugin:updater|check')).toBe(1);
    expect(u.state).toEqual({ kind: 'available', version: '1.3.0' });
    void u.download();
    void u.download(); // a second start while one runs does nothing
    await flush();
    expect(b.count('plugin:updater|download_and_install')).toBe(1);
    expect(u.state).toEqual({ kind: 'downloading', percent: 0 });
    b.fire('updater://progress', { chunkLength: 30, contentLength: 120 });
    expect(u.state).toEqual({ kind: 'downloading', percent: 25 });
    b.fire('updater://progress', { event: 'Started', data: { contentLength: 1000 } });
    b.fire('updater://progress', { event: 'Progress', data: { chunkLength: 100 } });
    b.fire('updater://progress', { event: 'Progress', data: { chunkLength: 150 } });
    expect(u.state).toEqual({ kind: 'downloading', percent: 25 });
    resolveInstall();
    await flush();
    expect(u.state).toEqual({ kind: 'ready' });
    // Progress after the end changes nothing.
    b.fire('updater://progress', { chunkLength: 1, contentLength: 100 });
    expect(u.state.kind).toBe('ready');
    expect(seen.map((s) => s.stage)).toEqual([
      'check_available',
      'download_started',
      'download_finished',
      'install_ready',
    ]);
    unsub();
  });

  test('a failed check is told as failed; only an answer is idle; neither lets a download start', async () => {
    const cases = [
      { check: () => Promise.reject('offline'), state: { kind: 'checkFailed', message: 'offline' } },
      { check: () => null, state: { kind: 'idle' } },
    ];
    for (const { check, state } of cases) {
      let answer: () => void = () => {};
      const b = new FakeBridge()
        .on('plugin:updater|check', () => new Promise((r) => (answer = () => r(undefined))).then(check))
        .on('plugin:updater|download_and_install', () => null)
        .install();
      const u = new UpdateStore();
      u.subscribe(() => {});
      await flush();
      expect(u.state).toEqual({ kind: 'checking' });
      answer();
      await flush();
      expect(u.state).toEqual(state);
      await u.download();
      expect(b.count('plugin:updater|download_and_install')).toBe(0);
    }
  });

  test('after a failed check a retry asks again; with no failure it asks nothing', async () => {
    let online = false;
    const b = new FakeBridge()
      .on('plugin:updater|check', () => (online ? { version: '1.3.0' } : Promise.reject('no network')))
      .install();
    const u = new UpdateStore();
    u.subscribe(() => {});
    await flush();
    expect(u.state.kind).toBe('checkFailed');
    await u.retryCheck();
    expect([b.count('plugin:updater|check'), u.state.kind]).toEqual([2, 'checkFailed']);
    online = true;
    await u.retryCheck();
    expect(u.state).toEqual({ kind: 'available', version: '1.3.0' });
    await u.retryCheck();
    expect(b.count('plugin:updater|check')).toBe(3);
  });

  test('a failed download stays failed for the page, with its reason sent', async () => {
    const seen = stages();
    const b = new FakeBridge()
      .on('plugin:updater|check', () => ({ version: '2.0.0' }))
      .on('plugin:updater|download_and_install', () => Promise.reject('the update signature is not valid'))
      .on('plugin:process|restart', () => null)
      .install();
    const u = new UpdateStore();
    u.subscribe(() => {});
    await flush();
    await u.download();
    expect(u.state).toEqual({ kind: 'error', message: 'the update signature is not valid' });
    await u.download();
    expect(b.count('plugin:updater|download_and_install')).toBe(1);
    expect(seen.at(-1)).toEqual({ stage: 'error', reason: 'the update signature is not valid' });
    await u.restart();
    expect(b.count('plugin:process|restart')).toBe(1);
    expect(seen.at(-1)).toEqual({ stage: 'relaunch' });
  });
});

describe('admin actions', () => {
  // A back end holding buttons per layout; list_pages answers the current layout's pages.
  function layouts() {
    let layout = '2x3';
    const pages: Record<string, Array<{ id: string; name: string; position: number }>> = {
      '2x3': [{ id: 'p-2x3', name: '1', position: 0 }],
      '3x4': [
        { id: 'p2-3x4', name: '2', position: 1 },
        { id: 'p1-3x4', name: '1', position: 0 },
      ],
    };
    let buttons: ButtonDef[] = [
      {
        id: 'old-a',
        pageId: 'p1-3x4',
        position: 0,
        label: 'a',
        icon: null,
        actionType: 'text',
        actionValue: 'a',
        showLabel: false,
      },
      {
        id: 'old-b',
        pageId: 'p2-3x4',
        position: 3,
        label: 'b',
        icon: null,
        actionType: 'text',
        actionValue: 'b',
        showLabel: false,
      },
    ];
    const b = new FakeBridge()
      .on('set_grid_size', (a) => {
        layout = `${a.cols}x${a.rows}`;
        return { cols: a.cols, rows: a.rows };
      })
      .on('list_pages', () => pages[layout] ?? [])
      .on('list_buttons', () => (layout === '3x4' ? buttons : []))
      .on('delete_button', (a) => {
        buttons = buttons.filter((x) => x.id !== a.id);
        return null;
      })
      .on('upsert_button', (a) => {
        buttons.push(a.button as ButtonDef);
        return [];
      });
    return { b, buttons: () => buttons, setPages: (l: string, p: (typeof pages)[string]) => (pages[l] = p) };
  }

  test('demo grid switches to 3x4, clears every page of it and fills the first page', async () => {
    const { b, buttons } = layouts();
    b.install();
    await layDemoGrid();
    expect(b.calls[0]).toEqual({ cmd: 'set_grid_size', args: { cols: 3, rows: 4 } });
    expect(b.calls.filter((c) => c.cmd === 'delete_button').map((c) => c.args)).toEqual([
      { id: 'old-a' },
      { id: 'old-b' },
    ]);
    const stored = buttons();
    expect(stored.map((x) => x.id)).toEqual([...Array(9)].map((_, i) => `demo-${i}`));
    expect(stored.every((x, i) => x.pageId === 'p1-3x4' && x.position === i && x.showLabel)).toBe(true);
    expect(stored[8]).toMatchObject({
      label: '회의 모드',
      icon: 'shortcut:#A78BFA',
      actionType: 'shortcut',
      actionValue: '회의 모드',
    });
    expect(b.emitted.map((e) => e.event)).toEqual(['buttons-changed']);
  });

  test('demo grid stops when the layout has no page; a failed store passes the error on', async () => {
    const { b, setPages } = layouts();
    setPages('3x4', []);
    b.install();
    await layDemoGrid();
    expect(b.count('upsert_button')).toBe(0);
    expect(b.emitted).toEqual([]);
    setPages('3x4', [{ id: 'p1-3x4', name: '1', position: 0 }]);
    b.on('upsert_button', () => Promise.reject('page p1-3x4 not found'));
    await expect(layDemoGrid()).rejects.toBe('page p1-3x4 not found');
    expect(b.emitted).toEqual([]);
  });

  test('demo buttons use the built-in action kinds on the given page', () => {
    const list = demoButtons('pg');
    expect(new Set(list.map((x) => x.actionType))).toEqual(
      new Set(['media', 'launch', 'url', 'openFolder', 'text', 'shortcut']),
    );
    expect(list.every((x) => x.pageId === 'pg')).toBe(true);
  });

  test('full reset clears the page storage, marks the data and restarts; a failed mark does not restart', async () => {
    localStorage.setItem('vorpane.theme', 'dark');
    const b = new FakeBridge()
      .on('factory_reset', () => null)
      .on('plugin:process|restart', () => null)
      .install();
    await fullReset();
    expect(localStorage.length).toBe(0);
    expect(b.calls.map((c) => c.cmd)).toEqual(['factory_reset', 'plugin:process|restart']);
    const failing = new FakeBridge()
      .on('factory_reset', () => Promise.reject('Permission denied'))
      .on('plugin:process|restart', () => null)
      .install();
    await expect(fullReset()).rejects.toBe('Permission denied');
    expect(failing.count('plugin:process|restart')).toBe(0);
  });

  test('the admin chord needs Ctrl, Alt and Meta on the physical K key', () => {
    const k = { code: 'KeyK', ctrlKey: true, altKey: true, metaKey: true };
    expect(isAdminChord(k)).toBe(true);
    for (const off of ['ctrlKey', 'altKey', 'metaKey'] as const)
      expect(isAdminChord({ ...k, [off]: false })).toBe(false);
    expect(isAdminChord({ ...k, code: 'KeyL' })).toBe(false);
  });
});

describe('form checks', () => {
  test('Claude sign-in address', () => {
    const cases: Array<[string, boolean]> = [
      ['me@example.com', true],
      ['  me@example.com  ', true],
      ['a@b.c', true],
      ['me@example', false],
      ['@example.com', false],
      ['me@.com', false],
      ['me@@example.com', false],
      ['me @example.com', false],
      ['', false],
      ['me@example.', false],
    ];
    for (const [text, ok] of cases) expect([text, isClaudeEmail(text)]).toEqual([text, ok]);
  });

  test('settings sections: known keys drawn by the dialog, no key on general, any other key none of them', () => {
    expect(['general', 'connection', 'info', 'plugins', 'plugin:x', 'not-loaded', ''].map(sectionOf)).toEqual([
      'general',
      'connection',
      'info',
      null,
      null,
      null,
      'general',
    ]);
  });
});

describe('shell events', () => {
  test('vorpane links: command from host or path, other schemes refused', () => {
    expect(parseVorpaneLink('vorpane://install-plugin?id=obs')?.command).toBe('install-plugin');
    expect(parseVorpaneLink('vorpane://install-plugin?id=obs')?.params.get('id')).toBe('obs');
    expect(parseVorpaneLink('vorpane:install-plugin?id=x')?.command).toBe('install-plugin');
    expect(parseVorpaneLink('vorpane://')?.command).toBe('');
    expect(parseVorpaneLink('https://vorpane.app/install-plugin')).toBeNull();
    expect(parseVorpaneLink('not a url')).toBeNull();
  });

  test('a link repeated within 5 s is handled once; memory older than 10 s is dropped', () => {
    const d = new LinkDeduper();
    expect(d.accept('vorpane://a', 0)).toBe(true);
    expect(d.accept('vorpane://a', 4999)).toBe(false);
    expect(d.accept('vorpane://a', 5000)).toBe(true);
    expect(d.accept('vorpane://b', 16000)).toBe(true);
    expect(d.accept('vorpane://a', 16001)).toBe(true);
  });

  test('start links, deep-link events and second launches reach the link hook once each', async () => {
    const b = new FakeBridge().on('plugin:deep-link|get_current', () => ['vorpane://install-plugin?id=one']).install();
    const stop = await startShellEvents();
    // The plug-in loader's listeners are there too, as in the running page.
    const stopPlugins = await startPluginEvents(listen);
    await flush();
    const got: string[] = [];
    const unhook = onVorpaneLink((_l, url) => got.push(url)); // held links arrive on hooking in
    b.fire('deep-link://new-url', ['vorpane://install-plugin?id=one', 'vorpane://install-plugin?id=two']);
    b.fire('single-instance-url', 'vorpane://install-plugin?id=three');
    b.fire('single-instance-url', 'https://elsewhere.example/');
    expect(got).toEqual([
      'vorpane://install-plugin?id=one',
      'vorpane://install-plugin?id=two',
      'vorpane://install-plugin?id=three',
    ]);

    let phones = 0;
    let signIns = 0;
    let pageEvents = 0;
    const offPhone = onMobileConnected(() => phones++);
    const offThrow = onMobileConnected(() => {
      throw new Error('plug-in failure');
    });
    const offClaude = onClaudeLoginSuccess(() => signIns++);
    const onPage = () => pageEvents++;
    window.addEventListener('vorpane:claude-login-success', onPage);
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    b.fire('mobile-connected', null);
    b.fire('mobile-connected', null);
    b.fire('claude-login-success', null);
    expect([phones, signIns, pageEvents]).toEqual([2, 1, 1]);
    err.mockRestore();
    window.removeEventListener('vorpane:claude-login-success', onPage);
    [unhook, offPhone, offThrow, offClaude, stop, ...stopPlugins].forEach((f) => f());
    deliverLink('vorpane://after-stop', 1e12);
  });
});

describe('settings texts', () => {
  test('every added key exists in all three languages and resolves', async () => {
    const { settingsTexts, installSettingsTexts } = await import('../../ui/src/settings/texts');
    const { t, i18n } = await import('../../ui/src/i18n');
    const keys = (o: object, p = ''): string[] =>
      Object.entries(o).flatMap(([k, v]) => (typeof v === 'object' ? keys(v, `${p}${k}.`) : [`${p}${k}`]));
    expect(keys(settingsTexts.ja)).toEqual(keys(settingsTexts.en));
    expect(keys(settingsTexts.ko)).toEqual(keys(settingsTexts.en));
    installSettingsTexts();
    await i18n().changeLanguage('ko');
    expect(t('desktopNameRow.label')).toBe('컴퓨터 이름');
    await i18n().changeLanguage('en');
    expect(t('resetRow.button')).toBe('Reset…');
  });
});
