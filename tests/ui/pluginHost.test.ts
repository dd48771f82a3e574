// The host object a plug-in gets: what its manifest lets through (a table of refused targets that
// never reach the back end), the file path rules, the execution host's patches and toasts, and the
// shared WebSocket pool against a local echo server.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { WebSocketServer } from '../../ui/node_modules/ws';
import { initTranslations } from '../../ui/src/i18n';
import { createPluginHost, resetHostCaches, type HostVariant } from '../../ui/src/plugins/host';
import { globAllowed, isHostAllowed, normalizePath, pathAllowed } from '../../ui/src/plugins/allowLists';
import type { PluginManifest } from '../../ui/src/plugins/manifest';
import { backoffMs, connect, poolSize, resetPool } from '../../ui/src/plugins/wsPool';
import { FakeBridge, flush } from './fakeBridge';

initTranslations('en');

const manifest = (over: Partial<PluginManifest> = {}): PluginManifest => ({
  id: 'com.example.probe',
  name: 'Probe',
  version: '1',
  vorpaneApi: '1',
  entry: 'index.js',
  ...over,
});
const exec: HostVariant = {
  kind: 'execution',
  button: { actionType: 'com.example.probe:run', actionValue: 'v', buttonId: 'b1' },
};

let bridge: FakeBridge;
beforeEach(() => {
  resetHostCaches();
  bridge = new FakeBridge()
    .on('plugin_fs_home_dir', () => '/home/u')
    .on('plugin_http_request', () => ({ status: 200, headers: {}, body: 'ok' }))
    .on('plugin_fs_read_text', () => 'text')
    .on('plugin_fs_glob', () => ({ entries: [], cut: null }))
    .on('plugin_fs_read_bytes_binary', () => Uint8Array.of(1, 2))
    .on('plugin_type_text', () => null)
    .on('plugin_emit_toast', () => null)
    .on('patch_button_label', () => null)
    .on('patch_button_icons_batch', () => null)
    .install();
});
afterEach(() => {
  resetPool();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const backendCalls = () => bridge.calls.filter((c) => c.cmd !== 'plugin_fs_home_dir').map((c) => c.cmd);

type Refusal = {
  what: string;
  m: Partial<PluginManifest>;
  call: (h: ReturnType<typeof createPluginHost>) => unknown;
  message: string;
  throws?: boolean;
};
const refusals: Refusal[] = [
  {
    what: 'http with no list',
    m: {},
    call: (h) => h.http.get('https://api.example.com/x'),
    message: '[plugin com.example.probe] httpHosts url "https://api.example.com/x" not in manifest allowlist',
  },
  {
    what: 'http to another host',
    m: { httpHosts: ['api.example.com'] },
    call: (h) => h.http.post('https://evil.example.com/', {}),
    message: '[plugin com.example.probe] httpHosts url "https://evil.example.com/" not in manifest allowlist',
  },
  {
    what: 'http entry with a port never admits http',
    m: { httpHosts: ['api.example.com:8443'] },
    call: (h) => h.http.get('https://api.example.com:8443/'),
    message: '[plugin com.example.probe] httpHosts url "https://api.example.com:8443/" not in manifest allowlist',
  },
  {
    what: 'http local shorthand refuses a public address',
    m: { httpHosts: ['local'] },
    call: (h) => h.http.get('http://8.8.8.8/'),
    message: '[plugin com.example.probe] httpHosts url "http://8.8.8.8/" not in manifest allowlist',
  },
  {
    what: 'http address that does not parse',
    m: { httpHosts: ['*'] },
    call: (h) => h.http.get('not a url'),
    message: '[plugin com.example.probe] httpHosts url "not a url" not in manifest allowlist',
  },
  {
    what: 'ws with an empty list',
    m: { wsHosts: [] },
    call: (h) => h.ws.connect('ws://127.0.0.1:6450/'),
    message: '[plugin com.example.probe] wsHosts url "ws://127.0.0.1:6450/" not in manifest allowlist',
    throws: true,
  },
  {
    what: 'ws local shorthand refuses a public address',
    m: { wsHosts: ['local'] },
    call: (h) => h.ws.connect('ws://93.184.216.34:6450/'),
    message: '[plugin com.example.probe] wsHosts url "ws://93.184.216.34:6450/" not in manifest allowlist',
    throws: true,
  },
  {
    what: 'ws host:port entry refuses another port',
    m: { wsHosts: ['127.0.0.1:6450'] },
    call: (h) => h.ws.connect('ws://127.0.0.1:6451/'),
    message: '[plugin com.example.probe] wsHosts url "ws://127.0.0.1:6451/" not in manifest allowlist',
    throws: true,
  },
  {
    what: 'input without permission',
    m: {},
    call: (h) => h.input.type('hi'),
    message: '[plugin com.example.probe] missing permission "input" — declare it in manifest.permissions',
  },
  {
    what: 'page metadata without permission',
    m: {},
    call: (h) => h.utils.fetchPageMetadata('https://x.example/'),
    message: '[plugin com.example.probe] missing permission "pageMetadata" — declare it in manifest.permissions',
  },
  {
    what: 'claude usage without permission',
    m: {},
    call: (h) => h.utils.claudeUsage(),
    message: '[plugin com.example.probe] missing permission "claudeUsage" — declare it in manifest.permissions',
  },
  {
    what: 'openSettings without permission throws at the call',
    m: {},
    call: (h) => h.openSettings('x'),
    message: '[plugin com.example.probe] missing permission "openSettings" — declare it in manifest.permissions',
    throws: true,
  },
  {
    what: 'fs without permission',
    m: { fsRead: ['~/notes/**/*.md'] },
    call: (h) => h.utils.fs.readText('~/notes/a.md'),
    message: '[plugin com.example.probe] missing permission "fsRead" — declare it in manifest.permissions',
  },
  {
    what: 'fs outside the patterns',
    m: { permissions: ['fsRead'], fsRead: ['~/notes/**/*.md'] },
    call: (h) => h.utils.fs.readText('~/notes/a.txt'),
    message: '[plugin com.example.probe] fsRead url "~/notes/a.txt" not in manifest allowlist',
  },
  {
    what: 'fs climbing out with ..',
    m: { permissions: ['fsRead'], fsRead: ['~/notes/**'] },
    call: (h) => h.utils.fs.readText('~/notes/../../etc/passwd.md'),
    message: '[plugin com.example.probe] fsRead url "~/notes/../../etc/passwd.md" not in manifest allowlist',
  },
  {
    what: 'glob with one asterisk only',
    m: { permissions: ['fsRead'], fsRead: ['~/notes/**/*.md'] },
    call: (h) => h.utils.fs.glob('~/notes/*'),
    message: '[plugin com.example.probe] fsRead url "~/notes/*" not in manifest allowlist',
  },
  {
    what: 'desktop commands for a plug-in that is not built in',
    m: {},
    call: (h) => h.desktop.invoke('obs_status'),
    message: '[plugin com.example.probe] desktop commands are only for built-in plug-ins',
  },
];

describe('host refusals', () => {
  it.each(refusals)('$what', async ({ m, call, message, throws }) => {
    const h = createPluginHost(manifest(m), exec);
    if (throws) expect(() => call(h)).toThrow(message);
    else await expect(Promise.resolve().then(() => call(h))).rejects.toThrow(message);
    expect(backendCalls()).toEqual([]);
  });

  it('hands a glob cut short by the back end its matches with the reason', async () => {
    const h = createPluginHost(manifest({ permissions: ['fsRead'], fsRead: ['~/notes/**'] }), exec);
    const entry = { path: '/home/u/notes/a.md', size: 1, mtimeMs: 0, isDir: false };
    bridge.on('plugin_fs_glob', () => ({ entries: [entry], cut: 'the walk was cut after 100000 entries' }));
    const cut = (await h.utils.fs.glob('~/notes/**')) as unknown[] & { cut?: string };
    expect(Array.isArray(cut)).toBe(true);
    expect([...cut]).toEqual([entry]);
    expect(cut.cut).toBe('the walk was cut after 100000 entries');
    bridge.on('plugin_fs_glob', () => ({ entries: [entry], cut: null }));
    const whole = (await h.utils.fs.glob('~/notes/**')) as unknown[] & { cut?: string };
    expect([...whole]).toEqual([entry]);
    expect('cut' in whole).toBe(false);
  });

  it('lets allowed targets through to the commands with the expanded path', async () => {
    const h = createPluginHost(
      manifest({ httpHosts: ['api.example.com'], permissions: ['fsRead', 'input'], fsRead: ['~/notes/**/*.md'] }),
      exec,
    );
    await h.http.get('https://api.example.com:9000/v1', { headers: { a: 'b' }, timeout: 500 });
    await h.utils.fs.readText('~/notes/a/b/c.md', { maxBytes: 10 });
    await h.utils.fs.glob('~/notes/**/x*.md');
    await h.utils.fs.readBytes('~/notes/b.md');
    await h.input.type('hello');
    expect(bridge.calls.filter((c) => c.cmd !== 'plugin_fs_home_dir').map((c) => [c.cmd, c.args])).toEqual([
      [
        'plugin_http_request',
        {
          req: {
            method: 'GET',
            url: 'https://api.example.com:9000/v1',
            headers: { a: 'b' },
            body: null,
            timeoutMs: 500,
            allowedHosts: ['api.example.com'],
          },
        },
      ],
      ['plugin_fs_read_text', { path: '/home/u/notes/a/b/c.md', maxBytes: 10 }],
      ['plugin_fs_glob', { pattern: '/home/u/notes/**/x*.md', withNote: true }],
      ['plugin_fs_read_bytes_binary', { path: '/home/u/notes/b.md', maxBytes: null }],
      ['plugin_type_text', { text: 'hello' }],
    ]);
    expect(bridge.count('plugin_fs_home_dir')).toBe(1);
  });
});

describe('file bytes', () => {
  // The window's bridge answers with bytes, a browser's bridge with their numbers: the plug-in gets
  // the same bytes either way.
  it.each([
    ['bytes', 0],
    ['bytes', 257],
    ['numbers', 0],
    ['numbers', 257],
  ])('a read answered as %s (%i) gives the plug-in those bytes', async (form, n) => {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 167 + n) & 0xff);
    bridge.on('plugin_fs_read_bytes_binary', () => (form === 'bytes' ? bytes : Array.from(bytes)));
    const h = createPluginHost(manifest({ permissions: ['fsRead'], fsRead: ['~/notes/**'] }), exec);
    const got = await h.utils.fs.readBytes('~/notes/blob.bin');
    expect(got).toBeInstanceOf(Uint8Array);
    expect(Array.from(got)).toEqual(Array.from(bytes));
  });

  it("passes the back end's refusal on as it stands", async () => {
    bridge.on('plugin_fs_read_bytes_binary', () => {
      throw 'file size 5242881 exceeds maxBytes 5242880';
    });
    const h = createPluginHost(manifest({ permissions: ['fsRead'], fsRead: ['~/notes/**'] }), exec);
    await expect(h.utils.fs.readBytes('~/notes/big.bin')).rejects.toBe('file size 5242881 exceeds maxBytes 5242880');
  });
});

describe('allow-lists', () => {
  it.each([
    [['local'], '127.0.0.1', '6450', true],
    [['local'], '10.1.2.3', '', true],
    [['local'], '172.16.0.1', '', true],
    [['local'], '172.32.0.1', '', false],
    [['local'], '192.168.1.1', '', true],
    [['local'], '169.254.3.3', '', true],
    [['local'], 'printer.local', '', true],
    [['local'], '[::1]', '', true],
    [['local'], '256.1.1.1', '', false],
    [['*'], 'anything.example', '', true],
    [['a.example:80'], 'a.example', '', false],
    [['a.example:80'], 'a.example', '80', true],
    [['a.example'], 'a.example', '443', true],
    [[], 'localhost', '', false],
  ] as Array<[string[], string, string, boolean]>)('%j admits %s:%s → %s', (list, host, port, want) => {
    expect(isHostAllowed(list, host, port)).toBe(want);
  });

  it.each([
    ['~/notes/**/*.md', '~/notes/a/b/x.md', true],
    ['~/notes/**/*.md', '~/notes/x.md', true],
    ['~/notes/**/*.md', '~/notes/x.txt', false],
    ['~/notes/**/*.md', '~/other/x.md', false],
    ['~/notes/*.md', '~/notes/a/x.md', false],
    ['~/notes/?.md', '~/notes/a.md', true],
    ['/data/**', '/data/a/../b', true],
    ['C:\\Users\\u\\*.txt', 'c:/Users/u/a.txt', true],
    ['~/notes/**', 'notes/a.md', false],
  ])('pattern %s reads %s → %s', (pattern, path, want) => {
    expect(pathAllowed([pattern], path, '/home/u')).toBe(want);
  });

  it('globs with the pattern itself or below its folder part only', () => {
    const p = ['~/notes/**/*.md'];
    expect(globAllowed(p, '~/notes/**/*.md', '/home/u')).toBe(true);
    expect(globAllowed(p, '~/notes/**/todo/*.md', '/home/u')).toBe(true);
    expect(globAllowed(p, '~/notes/*', '/home/u')).toBe(false);
    expect(normalizePath('/a/../..')).toBeNull();
  });
});

describe('execution host', () => {
  it('merges label changes of one run into one patch and icon changes into one batch, then tells the UI once', async () => {
    vi.useFakeTimers();
    const h = createPluginHost(manifest(), exec);
    h.setLabel('A');
    h.setLabel('B');
    h.setSubLabel('sub');
    h.setIcon({ kind: 'phosphor', name: 'Play', color: '#f00' });
    h.setToggleIcon({ kind: 'phosphor', name: 'Pause' });
    h.patchButtonIcon('other', { kind: 'remote', url: 'https://x.example/i.png' });
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.calls.filter((c) => c.cmd === 'patch_button_icons_batch').map((c) => c.args)).toEqual([
      {
        patches: [
          {
            actionType: 'com.example.probe:run',
            actionValue: 'v',
            icon: 'phosphor:Play|#f00',
            toggleIcon: 'phosphor:Pause',
          },
          {
            actionType: 'com.example.probe:other',
            actionValue: null,
            icon: 'https://x.example/i.png',
            toggleIcon: null,
          },
        ],
        notifyPatch: true,
      },
    ]);
    await vi.advanceTimersByTimeAsync(100);
    expect(bridge.emitted.filter((e) => e.event === 'buttons-changed')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(200);
    expect(bridge.calls.filter((c) => c.cmd === 'patch_button_label').map((c) => c.args)).toEqual([
      { actionType: 'com.example.probe:run', actionValue: 'v', label: 'B', subLabel: 'sub', icon: null },
    ]);
    await vi.advanceTimersByTimeAsync(100);
    expect(bridge.emitted.filter((e) => e.event === 'buttons-changed')).toHaveLength(2);
  });

  it('sends toasts to phones, translated under the plug-in when it has the text', async () => {
    const { addBundle } = await import('../../ui/src/i18n');
    addBundle('en', { done: 'All done' }, 'actions.com.example.probe');
    const h = createPluginHost(manifest(), exec);
    h.toast('done', { tone: 'success' });
    h.toast('untranslated text');
    await flush();
    expect(bridge.calls.filter((c) => c.cmd === 'plugin_emit_toast').map((c) => c.args)).toEqual([
      { message: 'All done', tone: 'success', pluginId: 'com.example.probe' },
      { message: 'untranslated text', tone: 'info', pluginId: 'com.example.probe' },
    ]);
  });
});

// A WebSocket echo server on loopback that can be stopped and started again on the same port.
class Echo {
  server: WebSocketServer | null = null;
  port = 0;
  async start(port = 0): Promise<void> {
    await new Promise<void>((resolve) => {
      this.server = new WebSocketServer({ host: '127.0.0.1', port }, () => resolve());
      this.server.on('connection', (s) => s.on('message', (m, binary) => s.send(binary ? m : m.toString())));
    });
    this.port = (this.server!.address() as { port: number }).port;
  }
  connections(): number {
    return this.server?.clients.size ?? 0;
  }
  async stop(): Promise<void> {
    for (const c of this.server?.clients ?? []) c.terminate();
    await new Promise<void>((r) => this.server!.close(() => r()));
    this.server = null;
  }
}

// Waits until `f` holds: what never comes is left to the test's time-out, not to a clock of its own.
const until = async (f: () => boolean) => {
  while (!f()) await new Promise((r) => setTimeout(r, 20));
};

describe('WebSocket pool', () => {
  it('shares one socket per address, keeps it for the other holder, and closes with the last', async () => {
    const echo = new Echo();
    await echo.start();
    const url = `ws://127.0.0.1:${echo.port}/`;
    const a = connect(url);
    const b = connect(url);
    const got: unknown[] = [];
    b.onMessage((m) => got.push(m));
    await until(() => a.state === 'open');
    expect(echo.connections()).toBe(1);
    a.send('one');
    await until(() => got.length === 1);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    a.close();
    expect(console.warn).toHaveBeenCalledWith(`[ws] close() ignored — 1 other caller(s) still hold ${url}`);
    b.send('two');
    await until(() => got.length === 2);
    expect(got).toEqual(['one', 'two']);
    b.close();
    await until(() => poolSize() === 0);
    expect(poolSize()).toBe(0);
    const c = connect(url);
    await until(() => c.state === 'open');
    expect(poolSize()).toBe(1);
    c.close();
    await echo.stop();
  });

  it('reopens after the server comes back, and a connect reopens an entry that gave up', async () => {
    const echo = new Echo();
    await echo.start();
    const port = echo.port;
    const url = `ws://127.0.0.1:${port}/`;
    const h = connect(url);
    let opens = 0;
    h.onOpen(() => opens++);
    await until(() => opens === 1);
    await echo.stop();
    await until(() => h.state === 'closed');
    await echo.start(port);
    await until(() => h.state === 'open' && opens === 2);
    h.close();
    await until(() => poolSize() === 0);

    const once = connect(url, { autoReconnect: false });
    await until(() => once.state === 'open');
    await echo.stop();
    await until(() => once.state === 'closed');
    await echo.start(port);
    // No reconnect is waiting: the connect opens the entry there and then, not a retry later.
    expect(once.state).toBe('closed');
    const again = connect(url);
    expect(again.state).toBe('connecting');
    await until(() => again.state === 'open');
    again.close();
    once.close();
    await echo.stop();
  });

  it('backs off 2, 4, 8, 16 s, then every 30 s', () => {
    expect([1, 2, 3, 4, 5, 9].map(backoffMs)).toEqual([2000, 4000, 8000, 16000, 30000, 30000]);
  });
});
