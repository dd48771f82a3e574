// The two built-in plug-ins as the loader loads them from a copy of their resource folders: the OBS
// actions with their editors' lists and the connection settings through the desktop's OBS commands;
// the Discord RPC link against a stand-in relay on loopback.
import { cpSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { WebSocketServer } from '../../ui/node_modules/ws';
import { changeLanguage, initTranslations, t } from '../../ui/src/i18n';
import type { Descriptor } from '../../ui/src/plugins/schema';
import { getAction, resolveActionId } from '../../ui/src/actions/library';
import { currentApproval } from '../../ui/src/plugins/approval';
import { createPluginHost } from '../../ui/src/plugins/host';
import {
  discoverAndLoadPlugins,
  getLoadedPluginSettings,
  isLoadedPlugin,
  resetLoader,
  setLoaderNotifier,
} from '../../ui/src/plugins/loader';
import { NO_CAPABILITIES } from '../../ui/src/plugins/forms';
import { resetPool } from '../../ui/src/plugins/wsPool';
import { connect } from '../../ui/src/plugins/wsPool';
import { FakeBridge, flush } from './fakeBridge';
import { importFromDisk, PluginFolder } from './plugins/pluginFolder';

initTranslations('en');
importFromDisk();

const RESOURCES = join(__dirname, '../../resources/bundled-plugins');
let folder: PluginFolder;
let bridge: FakeBridge;
let obsConfig: { host: string; port: number; password: string | null } | null;

beforeEach(() => {
  localStorage.clear();
  folder = new PluginFolder();
  for (const id of ['com.vorpane.obs', 'com.vorpane.discord'])
    cpSync(join(RESOURCES, id), join(folder.root, id), { recursive: true });
  obsConfig = { host: '127.0.0.1', port: 4455, password: 'old' };
  bridge = folder
    .bridge(['com.vorpane.obs', 'com.vorpane.discord'])
    .on('obs_get_config', () => obsConfig)
    .on('obs_set_config', (a) => {
      obsConfig = a.config as typeof obsConfig;
      return { configured: obsConfig !== null, connected: false };
    })
    .on('obs_connect', () =>
      obsConfig?.host === 'down' ? Promise.reject('[connect_failed] refused') : { configured: true, connected: true },
    )
    .on('obs_status', () => ({ configured: obsConfig !== null, connected: false }))
    .on('plugin_secret_get', () => null)
    .install();
  setLoaderNotifier({ show() {}, dismiss() {} });
  vi.spyOn(console, 'info').mockImplementation(() => {});
});
afterEach(() => {
  resetLoader();
  resetPool();
  folder.dispose();
  vi.restoreAllMocks();
});

describe('OBS plug-in', () => {
  it('loads without asking and offers its four actions, each owning its stored values', async () => {
    await discoverAndLoadPlugins();
    expect(currentApproval()).toBeNull();
    expect(isLoadedPlugin('com.vorpane.obs')).toBe(true);
    const cases: Array<[string, string | undefined]> = [
      ['recording', 'com.vorpane.obs:record'],
      ['streaming', 'com.vorpane.obs:stream'],
      ['scene:Main', 'com.vorpane.obs:scene'],
      ['mute:Mic/Aux', 'com.vorpane.obs:mute'],
      ['scene:', undefined],
    ];
    for (const [value, want] of cases) expect([value, resolveActionId('obs', value)]).toEqual([value, want]);
    const scene = getAction('com.vorpane.obs:scene')!;
    expect([
      scene.wireType,
      scene.category,
      scene.label,
      scene.createDefault(),
      scene.isValid('scene:Main'),
      scene.isValid('scene:'),
    ]).toEqual(['obs', 'broadcast', 'actions.com.vorpane.obs.scene.label', 'scene:', true, false]);
  });

  it('saves the connection through the desktop, keeping the stored password when the field is empty', async () => {
    await discoverAndLoadPlugins();
    const { manifest, settings } = getLoadedPluginSettings('com.vorpane.obs')!;
    const host = createPluginHost(manifest, { kind: 'settings' }, true);
    const save = (settings as unknown as { actions: Record<string, (a: unknown) => Promise<Record<string, unknown>>> })
      .actions.save;
    const ports: Array<[unknown, boolean]> = [
      [4455, true],
      ['1', true],
      [65535, true],
      [0, false],
      [65536, false],
      ['44a', false],
      ['', false],
      [-1, false],
      [1.5, false],
    ];
    for (const [port, ok] of ports) {
      const r = save({ state: { host: 'studio.local', port, password: '' }, host });
      if (ok) await expect(r).resolves.toMatchObject({ status: 'ok', password: '' });
      else await expect(r).rejects.toThrow('The port must be a number from 1 to 65535.');
    }
    expect(obsConfig).toEqual({ host: 'studio.local', port: 65535, password: 'old' });
    await save({ state: { host: 'studio.local', port: 4455, password: 'new' }, host });
    expect(obsConfig?.password).toBe('new');
    await expect(save({ state: { host: 'down', port: 4455, password: '' }, host })).resolves.toMatchObject({
      status: 'warn',
    });
    const forget = (settings as unknown as { actions: Record<string, (a: unknown) => Promise<unknown>> }).actions
      .forget;
    await forget({ state: {}, host });
    expect(obsConfig).toBeNull();
  });

  it("names the status row's button in the window's language", async () => {
    await discoverAndLoadPlugins();
    const { settings } = getLoadedPluginSettings('com.vorpane.obs')!;
    const schema = (settings as unknown as { schema: (s: unknown) => Descriptor[] }).schema({ status: 'warn' });
    const row = schema.find((d) => d.kind === 'status')!;
    const said: string[] = [];
    for (const lang of ['en', 'ja', 'ko'] as const) {
      await changeLanguage(lang);
      said.push(t(row.actionLabel as string));
    }
    await changeLanguage('en');
    expect(said).toEqual(['Check again', '再確認', '재확인']);
  });

  it('lists the connected OBS scenes in the scene editor, and warns while OBS is offline', async () => {
    await discoverAndLoadPlugins();
    const loaded = (await import('../../ui/src/plugins/loader')).loadedPlugin('com.vorpane.obs')!;
    expect(loaded.executors.has('com.vorpane.obs:scene')).toBe(true);
    const def = getAction('com.vorpane.obs:scene')!;
    expect(def.pickerIcon).toBe('Monitor');
    // The editor's schema, with and without a connected OBS.
    const mod = await import(/* @vite-ignore */ join(RESOURCES, 'com.vorpane.obs/dist/index.js'));
    const actions: Array<{ id: string; schema: (s: unknown, c: unknown) => Array<Record<string, unknown>> }> = [];
    mod.default({
      addI18nResources() {},
      registerAction: (d: never) => actions.push(d),
      registerSettings() {},
      onReady() {},
    });
    const scene = actions.find((a) => a.id === 'scene')!;
    const caps = (obs: unknown) => ({
      hasCapability: () => true,
      getCapability: (n: string) => (n === 'obs' ? obs : null),
    });
    const online = scene.schema(
      { target: '' },
      caps({ status: { connected: true }, scenes: ['Main', 'BRB'], audioInputs: [] }),
    );
    expect(
      online.map((d) => [d.kind, d.state, (d.options as Array<{ value: string }> | undefined)?.map((o) => o.value)]),
    ).toEqual([['select', 'ready', ['Main', 'BRB']]]);
    const offline = scene.schema(
      { target: 'Old' },
      caps({ status: { connected: false }, scenes: null, audioInputs: null }),
    );
    expect(offline.map((d) => d.kind)).toEqual(['banner', 'select']);
    expect((offline[1].options as Array<{ value: string }>).map((o) => o.value)).toEqual(['Old']);
    expect(scene.schema({ target: '' }, NO_CAPABILITIES).map((d) => d.kind)).toEqual(['select']);
  });
});

describe('OBS state on the phones', () => {
  type B = { actionType: string; actionValue: string; subLabel?: string | null };
  const buttons: B[] = [
    { actionType: 'obs', actionValue: 'recording' },
    { actionType: 'obs', actionValue: 'streaming', subLabel: '● LIVE' },
    { actionType: 'obs', actionValue: 'scene:Main' },
    { actionType: 'obs', actionValue: 'scene:BRB', subLabel: 'On air' },
    { actionType: 'obs', actionValue: 'mute:Mic' },
    { actionType: 'obs', actionValue: 'mute:Gone', subLabel: '' },
    { actionType: 'text', actionValue: 'recording' },
  ];
  let live: Record<string, unknown> | null;
  let connected: boolean;
  beforeEach(() => {
    live = { recording: true, streaming: false, scene: 'Main', muted: { Mic: true } };
    connected = true;
    bridge
      .on('obs_status', () => ({ configured: true, connected }))
      .on('list_buttons', () => buttons)
      .on('obs_live_state', () => live ?? Promise.reject('[api] down'))
      .on('patch_button_labels_batch', (a) => {
        for (const p of a.patches as Array<{ actionValue: string; subLabel: string }>)
          for (const b of buttons)
            if (b.actionType === 'obs' && b.actionValue === p.actionValue) b.subLabel = p.subLabel;
        return null;
      });
  });
  const patched = () =>
    bridge.calls
      .filter((c) => c.cmd === 'patch_button_labels_batch')
      .map((c) =>
        (c.args.patches as Array<{ actionType: string; actionValue: string; subLabel: string }>).map((p) => [
          p.actionType,
          p.actionValue,
          p.subLabel,
        ]),
      );

  it('shows what OBS does under each button, sends only what changed, and clears it when OBS goes', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      await discoverAndLoadPlugins();
      await vi.advanceTimersByTimeAsync(100);
      expect(bridge.calls.find((c) => c.cmd === 'obs_live_state')?.args).toEqual({ inputs: ['Mic', 'Gone'] });
      expect(patched()).toEqual([
        [
          ['obs', 'recording', '● REC'],
          ['obs', 'streaming', ''],
          ['obs', 'scene:Main', 'On air'],
          ['obs', 'scene:BRB', ''],
          ['obs', 'mute:Mic', 'Muted'],
        ],
      ]);
      expect(bridge.calls.find((c) => c.cmd === 'patch_button_labels_batch')?.args.notify).toBe(true);
      // Nothing changed: nothing is sent. The scene switches: its two buttons change.
      await vi.advanceTimersByTimeAsync(2000);
      expect(patched()).toHaveLength(1);
      live = { ...live, scene: 'BRB' };
      await vi.advanceTimersByTimeAsync(2000);
      expect(patched().at(-1)).toEqual([
        ['obs', 'scene:Main', ''],
        ['obs', 'scene:BRB', 'On air'],
      ]);
      // OBS goes away: every shown label is cleared once, and the buttons are not read again.
      connected = false;
      await vi.advanceTimersByTimeAsync(2000);
      expect(patched().at(-1)).toEqual([
        ['obs', 'recording', ''],
        ['obs', 'scene:BRB', ''],
        ['obs', 'mute:Mic', ''],
      ]);
      const reads = bridge.count('list_buttons');
      await vi.advanceTimersByTimeAsync(6000);
      expect(patched()).toHaveLength(3);
      expect(bridge.count('list_buttons')).toBe(reads);
      // And the status is read no more than once every 5 s then.
      const asks = bridge.count('obs_status');
      await vi.advanceTimersByTimeAsync(10000);
      expect(bridge.count('obs_status') - asks).toBeLessThanOrEqual(2);
    } finally {
      vi.useRealTimers();
    }
  });
});

// A stand-in for the relay: Discord's READY, then answers to the RPC commands the plug-in sends.
class Relay {
  server!: WebSocketServer;
  voice = { mute: false, deaf: false };
  seen: string[] = [];
  authorize = true;
  async start() {
    await new Promise<void>((r) => (this.server = new WebSocketServer({ host: '127.0.0.1', port: 0 }, () => r())));
    this.server.on('connection', (s, req) => {
      this.seen.push(req.url ?? '');
      s.send(JSON.stringify({ cmd: 'DISPATCH', evt: 'READY', data: { v: 1 } }));
      s.on('message', (raw) => {
        const m = JSON.parse(raw.toString());
        this.seen.push(m.cmd);
        const reply = (data: unknown, evt: string | null = null) =>
          s.send(JSON.stringify({ cmd: m.cmd, evt, data, nonce: m.nonce }));
        if (m.cmd === 'AUTHENTICATE')
          ['good', 'fresh'].includes(m.args.access_token)
            ? reply({ user: { id: '1' } })
            : reply({ code: 4009, message: 'Invalid token' }, 'ERROR');
        else if (m.cmd === 'AUTHORIZE')
          this.authorize
            ? reply({ code: 'c0de' })
            : reply({ code: 5000, message: 'OAuth2 Error: access_denied' }, 'ERROR');
        else if (m.cmd === 'GET_VOICE_SETTINGS') reply(this.voice);
        else if (m.cmd === 'SET_VOICE_SETTINGS') reply((this.voice = { ...this.voice, ...m.args }));
      });
    });
    return (this.server.address() as { port: number }).port;
  }
  stop() {
    for (const c of this.server.clients) c.terminate();
    return new Promise<void>((r) => this.server.close(() => r()));
  }
}

// Waits for the state with no deadline of its own: a state that never comes is left to ctest's time-out.
const until = async (f: () => boolean) => {
  while (!f()) await new Promise((r) => setTimeout(r, 20));
  return true;
};

describe('Discord plug-in', () => {
  // The relay's endpoint as the desktop would name it.
  const at = (port: number) => async () => ({ port, key: 'k' });
  const fakeHost = (token: string | null) => ({
    t: (k: string) => k,
    secrets: { get: async () => token },
    ws: { connect: (url: string, o: object) => connect(url, o) },
  });

  it('connects only where the desktop names the relay, with its key, signs in on READY and toggles mute and deafen', async () => {
    const relay = new Relay();
    const port = await relay.start();
    // Another program on a port the relay might have used: it must hear nothing, the token least of all.
    const squatter = new Relay();
    await squatter.start();
    const mod = await import(/* @vite-ignore */ join(RESOURCES, 'com.vorpane.discord/dist/index.js'));
    const asked: string[] = [];
    const host = {
      ...fakeHost('good'),
      desktop: { invoke: async (cmd: string) => (asked.push(cmd), { port, key: 'k3y/+=' }) },
    };
    const link = mod.createLink(host);
    link.start('123456');
    expect(await until(() => link.state === 'authed')).toBe(true);
    expect(asked).toEqual(['discord_relay_endpoint']);
    expect(relay.seen[0]).toBe('/?v=1&client_id=123456&key=k3y%2F%2B%3D');
    expect(squatter.seen).toEqual([]);
    await squatter.stop();
    expect(await mod.toggleVoice(link, 'mute', fakeHost('good'))).toBe(true);
    expect(await mod.toggleVoice(link, 'deaf', fakeHost('good'))).toBe(true);
    expect(await mod.toggleVoice(link, 'mute', fakeHost('good'))).toBe(false);
    expect(relay.voice).toEqual({ mute: false, deaf: true });
    link.stop();
    await relay.stop();
  });

  it('without a relay the desktop names it connects nowhere and asks again later', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const squatter = new Relay();
      const port = await squatter.start();
      const mod = await import(/* @vite-ignore */ join(RESOURCES, 'com.vorpane.discord/dist/index.js'));
      const answers: Array<() => Promise<unknown>> = [
        () => Promise.reject('the Discord relay is not listening'),
        async () => ({ port: 0, key: 'k' }),
        async () => ({ port, key: 'k' }),
      ];
      let asked = 0;
      const link = mod.createLink(fakeHost('good'), () => answers[Math.min(asked++, answers.length - 1)]());
      link.start('1');
      expect(await until(() => link.state === 'down')).toBe(true);
      await vi.advanceTimersByTimeAsync(10000);
      expect(asked).toBe(2);
      expect(link.state).toBe('down');
      expect(squatter.seen).toEqual([]);
      await vi.advanceTimersByTimeAsync(10000);
      expect(await until(() => link.state === 'authed')).toBe(true);
      expect(squatter.seen[0]).toBe('/?v=1&client_id=1&key=k');
      link.stop();
      await squatter.stop();
    } finally {
      vi.useRealTimers();
    }
  });

  it('reports a refused token, and refuses presses while not signed in', async () => {
    const relay = new Relay();
    const port = await relay.start();
    const mod = await import(/* @vite-ignore */ join(RESOURCES, 'com.vorpane.discord/dist/index.js'));
    const link = mod.createLink(fakeHost('bad'), at(port));
    link.start('1');
    expect(await until(() => link.state === 'refused')).toBe(true);
    await expect(mod.toggleVoice(link, 'mute', fakeHost('bad'))).rejects.toThrow('notReady');
    link.stop();
    await relay.stop();
    await flush();
  });

  // A host with a secret store in memory and Discord's token endpoint answered by the test.
  const signInHost = (
    secrets: Record<string, string>,
    answer: (form: URLSearchParams) => { status: number; body: unknown },
  ) => {
    const posts: Array<[string, URLSearchParams]> = [];
    return {
      posts,
      secrets,
      t: (k: string) => k,
      http: {
        post: async (url: string, o: { body: string }) => {
          const f = new URLSearchParams(o.body);
          posts.push([url, f]);
          return answer(f);
        },
      },
      ws: { connect: (url: string, o: object) => connect(url, o) },
    };
  };
  const withStore = <T extends { secrets: Record<string, string> }>(h: T) => ({
    ...h,
    secrets: {
      get: async (k: string) => h.secrets[k] ?? null,
      set: async (k: string, v: string) => void (h.secrets[k] = v),
      delete: async (k: string) => void delete h.secrets[k],
    },
  });

  it('signs in: Discord authorises, the code is traded for tokens kept as secrets, the link authenticates', async () => {
    const relay = new Relay();
    const port = await relay.start();
    const mod = await import(/* @vite-ignore */ join(RESOURCES, 'com.vorpane.discord/dist/index.js'));
    const store: Record<string, string> = { clientSecret: 's3cret' };
    const raw = signInHost(store, () => ({
      status: 200,
      body: JSON.stringify({ access_token: 'fresh', refresh_token: 'r1', expires_in: 604800 }),
    }));
    const host = withStore(raw);
    const link = mod.createLink(host, at(port));
    link.useSettings(() => ({ redirectUri: ' http://localhost ' }));
    await expect(link.signIn()).rejects.toThrow('signIn.noClient');
    link.start('42');
    expect(await until(() => link.state === 'ready')).toBe(true);
    await link.signIn();
    expect(link.state).toBe('authed');
    expect(relay.seen.filter((x) => x === 'AUTHORIZE' || x === 'AUTHENTICATE')).toEqual(['AUTHORIZE', 'AUTHENTICATE']);
    const [url, f] = raw.posts[0];
    expect([url, Object.fromEntries(f)]).toEqual([
      mod.TOKEN_URL,
      {
        client_id: '42',
        client_secret: 's3cret',
        grant_type: 'authorization_code',
        code: 'c0de',
        redirect_uri: 'http://localhost',
      },
    ]);
    expect(store).toEqual({ clientSecret: 's3cret', accessToken: 'fresh', refreshToken: 'r1' });
    await link.signOut();
    expect(store).toEqual({ clientSecret: 's3cret' });
    expect(await until(() => link.state === 'ready')).toBe(true);
    link.stop();
    await relay.stop();
  });

  it('renews a refused access token with the refresh token; a refused renewal or authorisation is reported', async () => {
    const relay = new Relay();
    const port = await relay.start();
    const mod = await import(/* @vite-ignore */ join(RESOURCES, 'com.vorpane.discord/dist/index.js'));
    const store: Record<string, string> = { clientSecret: 's', accessToken: 'expired', refreshToken: 'r1' };
    let grant = true;
    const raw = signInHost(store, () =>
      grant
        ? { status: 200, body: { access_token: 'fresh', refresh_token: 'r2' } }
        : { status: 400, body: { error: 'invalid_grant' } },
    );
    const link = mod.createLink(withStore(raw), at(port));
    link.start('7');
    expect(await until(() => link.state === 'authed')).toBe(true);
    expect(Object.fromEntries(raw.posts[0][1])).toEqual({
      client_id: '7',
      client_secret: 's',
      grant_type: 'refresh_token',
      refresh_token: 'r1',
    });
    expect([store.accessToken, store.refreshToken]).toEqual(['fresh', 'r2']);
    // Denied in Discord, or the endpoint refusing the code: the sign-in fails with the reason.
    relay.authorize = false;
    await expect(link.signIn()).rejects.toThrow('signIn.denied (OAuth2 Error: access_denied)');
    relay.authorize = true;
    grant = false;
    await expect(link.signIn()).rejects.toThrow('signIn.failed (invalid_grant)');
    link.stop();
    await relay.stop();
    await flush();
  });
});
