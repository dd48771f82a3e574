// The plug-in loader against plug-in folders on disk: approval, denial, every broken manifest and
// registration with its exact toast and failed-card text in each language, the reconcile, the switch.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { changeLanguage, initTranslations, t } from '../../ui/src/i18n';
import { getAction, listActions } from '../../ui/src/actions/library';
import { currentApproval, deferApproval, waitingApprovals } from '../../ui/src/plugins/approval';
import {
  discoverAndLoadPlugins,
  isBuiltin,
  isLoadedPlugin,
  listFailedPlugins,
  listLoadedPlugins,
  pluginLoadSettled,
  reconcilePlugins,
  resetLoader,
  retryLoadPlugin,
  setLoaderNotifier,
  setPluginEnabled,
} from '../../ui/src/plugins/loader';
import { runPluginAction } from '../../ui/src/plugins/dispatch';
import type { Notifier, Tone } from '../../ui/src/shell/notify';
import { flush, type FakeBridge } from './fakeBridge';
import { fieldAction, importFromDisk, manifest, PluginFolder } from './plugins/pluginFolder';

class Toasts implements Notifier {
  shown: Array<{ tone: Tone; title: string; duration?: number }> = [];
  show(tone: Tone, title: string, o?: { duration?: number }) {
    this.shown.push({ tone, title, duration: o?.duration });
  }
  dismiss() {}
}

initTranslations('en');
importFromDisk();

let folder: PluginFolder;
let bridge: FakeBridge;
let toasts: Toasts;

beforeEach(() => {
  localStorage.clear();
  folder = new PluginFolder();
  bridge = folder.bridge().install();
  toasts = new Toasts();
  setLoaderNotifier(toasts);
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  resetLoader();
  folder.dispose();
  vi.restoreAllMocks();
});

// Answers the approval dialog's first request once it shows.
async function answer(decision: 'approved' | 'denied') {
  while (!currentApproval()) await flush();
  const req = currentApproval();
  expect(req).not.toBeNull();
  req!.complete(decision);
}

// An entry whose top-level code leaves a mark: present once its module was imported.
const marks = globalThis as unknown as Record<string, boolean | undefined>;
const marking = (name: string, entry = fieldAction()) => `globalThis.__ran_${name} = true;\n${entry}`;
const ran = (name: string) => marks[`__ran_${name}`] === true;
beforeEach(() => {
  for (const k of Object.keys(marks)) if (k.startsWith('__ran_')) delete marks[k];
});

describe('approval', () => {
  it('asks from the manifest before anything of the plug-in runs, loads once approved, and asks once', async () => {
    folder.add('probe', manifest({ httpHosts: ['api.example.com'] }), marking('probe'));
    // The start does not wait for the answer, nor does a pass, which joins the waiting question.
    await discoverAndLoadPlugins();
    await reconcilePlugins();
    expect([
      currentApproval()?.manifest.id,
      waitingApprovals(),
      ran('probe'),
      isLoadedPlugin('com.example.probe'),
    ]).toEqual(['com.example.probe', 1, false, false]);
    await answer('approved');
    await pluginLoadSettled('com.example.probe');
    expect([ran('probe'), isLoadedPlugin('com.example.probe')]).toEqual([true, true]);
    const d = getAction('com.example.probe:run')!;
    expect(d.label).toBe('actions.com.example.probe.run');
    expect(d.defaultIcon).toBe('phosphor:Lightning');
    expect(d.createDefault()).toBe('hello');
    expect(localStorage.getItem('plugin-approval:com.example.probe:1.0.0')).toBe('approved');
    expect(listLoadedPlugins().map((p) => [p.manifest.id, p.actionCount, p.enabled])).toEqual([
      ['com.example.probe', 1, true],
    ]);
    // A new page life: the stored decision answers without asking.
    resetLoader();
    await discoverAndLoadPlugins();
    expect(currentApproval()).toBeNull();
    expect(isLoadedPlugin('com.example.probe')).toBe(true);
  });

  it('never imports a denied version: not at the answer, not in later passes, not at later starts', async () => {
    folder.add('probe', manifest(), marking('probe'));
    await discoverAndLoadPlugins();
    await answer('denied');
    await pluginLoadSettled('com.example.probe');
    expect(isLoadedPlugin('com.example.probe')).toBe(false);
    expect(toasts.shown).toEqual([]);
    expect(listFailedPlugins()).toEqual([]);
    expect(getAction('com.example.probe:run')).toBeUndefined();
    expect(console.error).toHaveBeenCalledWith(
      '[plugin] load failed for com.example.probe: [plugin com.example.probe] user denied permission approval',
    );
    await reconcilePlugins();
    resetLoader();
    await discoverAndLoadPlugins();
    await reconcilePlugins();
    expect([currentApproval(), isLoadedPlugin('com.example.probe'), ran('probe')]).toEqual([null, false, false]);
  });

  it('a question waiting holds up neither the other plug-ins nor the reconcile; a later one can be answered first', async () => {
    localStorage.setItem('plugin-approval:com.example.b:1.0.0', 'approved');
    folder.add('a', manifest({ id: 'com.example.a' }), marking('a'));
    folder.add('b', manifest({ id: 'com.example.b' }), marking('b'));
    await discoverAndLoadPlugins();
    expect([currentApproval()?.manifest.id, isLoadedPlugin('com.example.b'), ran('a')]).toEqual([
      'com.example.a',
      true,
      false,
    ]);
    // Dropped in while the first question waits: asked behind it, answered first.
    folder.add('c', manifest({ id: 'com.example.c' }), marking('c'));
    await reconcilePlugins();
    expect(waitingApprovals()).toBe(2);
    deferApproval();
    expect(currentApproval()?.manifest.id).toBe('com.example.c');
    await answer('approved');
    await pluginLoadSettled('com.example.c');
    expect([isLoadedPlugin('com.example.c'), ran('c'), ran('a'), currentApproval()?.manifest.id]).toEqual([
      true,
      true,
      false,
      'com.example.a',
    ]);
    await answer('denied');
    await pluginLoadSettled('com.example.a');
    expect([isLoadedPlugin('com.example.a'), ran('a')]).toEqual([false, false]);
  });

  it('a version replaced while its question waits withdraws it: the new one is asked in its place', async () => {
    folder.add('probe', manifest(), marking('old'));
    await discoverAndLoadPlugins();
    while (!currentApproval()) await flush();
    expect(currentApproval()?.manifest.version).toBe('1.0.0');
    folder.add('probe', manifest({ version: '2.0.0' }), marking('new'));
    await reconcilePlugins();
    await flush();
    expect([waitingApprovals(), currentApproval()?.manifest.version, ran('old'), ran('new')]).toEqual([
      1,
      '2.0.0',
      false,
      false,
    ]);
    await answer('approved');
    await pluginLoadSettled('com.example.probe');
    expect([ran('old'), ran('new'), listLoadedPlugins()[0]?.manifest.version]).toEqual([false, true, '2.0.0']);
    expect(localStorage.getItem('plugin-approval:com.example.probe:1.0.0')).toBeNull();
  });

  it("takes a plug-in as built-in only on the listing's word, never on its manifest's system flag", async () => {
    bridge = folder.bridge(['real']).install();
    folder.add('real', manifest({ id: 'com.vorpane.real', system: true }), fieldAction());
    folder.add('fake', manifest({ id: 'com.example.fake', system: true }), marking('fake'));
    await discoverAndLoadPlugins();
    expect([isLoadedPlugin('com.vorpane.real'), currentApproval()?.manifest.id, ran('fake')]).toEqual([
      true,
      'com.example.fake',
      false,
    ]);
    await answer('approved');
    await pluginLoadSettled('com.example.fake');
    expect(listLoadedPlugins().map((p) => [p.manifest.id, p.system])).toEqual([
      ['com.vorpane.real', true],
      ['com.example.fake', false],
    ]);
    expect(localStorage.getItem('plugin-approval:com.vorpane.real:1.0.0')).toBeNull();
    expect([isBuiltin('com.vorpane.real'), isBuiltin('com.example.fake')]).toEqual([true, false]);
  });

  it('shows a folder the desktop refused as a failed card without a retry, with a toast at start', async () => {
    const reason =
      'folder "evil" claims the id "com.vorpane.obs" of a built-in plug-in; built-in plug-ins load only from the folder the program installs';
    folder.refused = [{ id: 'com.vorpane.obs', folder: 'evil', reason }];
    await discoverAndLoadPlugins();
    expect(listFailedPlugins()).toEqual([{ id: 'com.vorpane.obs', error: reason, folder: 'evil' }]);
    expect(toasts.shown.map((t) => t.title)).toEqual([`플러그인 로드 실패: com.vorpane.obs — ${reason}`]);
    expect(await retryLoadPlugin('com.vorpane.obs')).toBe(false);
    folder.refused = [];
    await reconcilePlugins();
    expect(listFailedPlugins()).toEqual([]);
  });
});

const broken: Array<{ what: string; manifest?: unknown; entry?: string; reason: string; id?: string }> = [
  { what: 'manifest not an object', manifest: '[1]', reason: '[plugin ?] manifest is not an object', id: '?' },
  {
    what: 'id with a space',
    manifest: manifest({ id: 'bad id' }),
    reason: '[plugin bad id] manifest.id "bad id" contains invalid characters (allowed: A-Z a-z 0-9 . _ -)',
    id: 'bad id',
  },
  {
    what: 'empty name',
    manifest: manifest({ name: '' }),
    reason: '[plugin com.example.probe] manifest.name must be a non-empty string',
  },
  {
    what: 'version a number',
    manifest: manifest({ version: 2 }),
    reason: '[plugin com.example.probe] manifest.version must be a non-empty string',
  },
  {
    what: 'api 2',
    manifest: manifest({ vorpaneApi: '2' }),
    reason: '[plugin com.example.probe] manifest.vorpaneApi "2" is unsupported (this host accepts "1")',
  },
  {
    what: 'permissions with a number',
    manifest: manifest({ permissions: ['input', 3] }),
    reason: '[plugin com.example.probe] manifest.permissions must be an array of strings',
  },
  {
    what: 'wsHosts not a list',
    manifest: manifest({ wsHosts: 'local' }),
    reason: '[plugin com.example.probe] manifest.wsHosts must be an array of strings',
  },
  {
    what: 'system not a boolean',
    manifest: manifest({ system: 'yes' }),
    reason: '[plugin com.example.probe] manifest.system must be a boolean',
  },
  {
    what: 'no default export',
    entry: 'export const x = 1;',
    reason: '[plugin com.example.probe] entry module must default-export a register(ctx) function',
  },
  {
    what: 'module that does not parse',
    entry: 'export default function (',
    reason: 'dynamic import failed (asset://localhost/',
  },
  {
    what: 'register throws',
    entry: "export default function () { throw new Error('boom'); }",
    reason: '[plugin com.example.probe] register() threw: boom',
  },
  {
    what: 'host-only widget',
    entry: fieldAction("[{ kind: 'hotkeyRecorder', key: 'k', label: 'k' }]"),
    reason:
      '[plugin com.example.probe] Disallowed widget kind: "hotkeyRecorder". External plugins can only use the public widget vocabulary.',
  },
  {
    what: 'numeric option value',
    entry: fieldAction(
      "[{ kind: 'select', key: 'k', label: 'k', options: [{ value: 'a', label: 'a' }, { value: 2, label: 'b' }] }]",
    ),
    reason: '[plugin com.example.probe] Field "select.options[1].value" must be a string',
  },
  {
    what: 'banner tone success',
    entry: fieldAction("[{ kind: 'banner', tone: 'success', title: 't' }]"),
    reason: '[plugin com.example.probe] Field "banner.tone" must be one of: info, warn, error',
  },
  {
    what: 'group without children',
    entry: fieldAction("[{ kind: 'group' }]"),
    reason: '[plugin com.example.probe] Field "group" requires children[]',
  },
  {
    what: 'refused child of a group',
    entry: fieldAction("[{ kind: 'group', children: [{ kind: 'toggle', key: 'k', label: 1 }] }]"),
    reason: '[plugin com.example.probe] Field "toggle.label" must be a string',
  },
  {
    what: 'schema not a list',
    entry: fieldAction('({})'),
    reason: '[plugin com.example.probe] schema() must return an array',
  },
  {
    what: 'schema throws',
    entry: fieldAction("(() => { throw new Error('no state'); })()"),
    reason: '[plugin com.example.probe] Initial schema() call threw: no state',
  },
  {
    what: 'descriptor without kind',
    entry: fieldAction('[{ key: 1 }]'),
    reason: '[plugin com.example.probe] Field tree contains a non-object or missing "kind"',
  },
  {
    what: 'settings twice',
    entry: fieldAction(
      undefined,
      '',
      'const s = { createDefault: () => ({}), schema: () => [] }; ctx.registerSettings(s); ctx.registerSettings(s);',
    ),
    reason: '[plugin com.example.probe] registerSettings called more than once',
  },
  {
    what: 'settings schema refused',
    entry: fieldAction(
      undefined,
      '',
      "ctx.registerSettings({ createDefault: () => ({}), schema: () => [{ kind: 'appPicker', key: 'a', label: 'a' }] });",
    ),
    reason:
      '[plugin com.example.probe] Disallowed widget kind: "appPicker". External plugins can only use the public widget vocabulary.',
  },
];

describe('broken plug-ins', () => {
  beforeEach(() => localStorage.setItem('plugin-approval:com.example.probe:1.0.0', 'approved'));

  it.each(broken)('$what: toast and failed card carry the exact reason', async ({ manifest: m, entry, reason }) => {
    folder.add('probe', m ?? manifest(), entry ?? fieldAction());
    await discoverAndLoadPlugins();
    const listedId =
      typeof m === 'object' && m !== null && typeof (m as { id?: unknown }).id === 'string'
        ? (m as { id: string }).id
        : 'com.example.probe';
    const failedList = listFailedPlugins();
    if (m === '[1]') {
      // A manifest without a text id is not listed by the back end at all.
      expect(failedList).toEqual([]);
      return;
    }
    expect(failedList).toHaveLength(1);
    expect(failedList[0].id).toBe(listedId);
    expect(failedList[0].error).toContain(reason);
    expect(toasts.shown).toEqual([
      { tone: 'error', title: `플러그인 로드 실패: ${listedId} — ${failedList[0].error}`, duration: 8000 },
    ]);
    expect(listActions().some((a) => a.id.startsWith(`${listedId}:`))).toBe(false);
  });

  it.each(['en', 'ja', 'ko'] as const)('the load-failure toast reads the same in %s', async (lang) => {
    await changeLanguage(lang);
    folder.add('probe', manifest({ vorpaneApi: '2' }), fieldAction());
    await discoverAndLoadPlugins();
    expect(toasts.shown.map((t) => t.title)).toEqual([
      '플러그인 로드 실패: com.example.probe — [plugin com.example.probe] manifest.vorpaneApi "2" is unsupported (this host accepts "1")',
    ]);
    await changeLanguage('en');
  });

  it('refuses an entry outside its own plug-in folder', async () => {
    folder.add('probe', manifest({ entry: '../outside.mjs' }), fieldAction(), '../outside.mjs');
    await discoverAndLoadPlugins();
    expect(listFailedPlugins()[0]?.error).toMatch(
      /^\[plugin com.example.probe\] entry ".*outside.mjs" lies outside its plug-in folder$/,
    );
  });

  it('retries a failed plug-in from its card once it is mended', async () => {
    folder.add('probe', manifest(), fieldAction("[{ kind: 'group' }]"));
    await discoverAndLoadPlugins();
    expect(listFailedPlugins()).toHaveLength(1);
    expect(await retryLoadPlugin('com.example.probe')).toBe(false);
    expect(listFailedPlugins()[0].error).toContain('requires children[]');
    folder.add('probe', manifest(), fieldAction());
    expect(await retryLoadPlugin('com.example.probe')).toBe(true);
    expect(listFailedPlugins()).toEqual([]);
    expect(isLoadedPlugin('com.example.probe')).toBe(true);
  });

  it('tries a failed plug-in again on every pass while its files stay the same, logging it once a minute', async () => {
    const gate = globalThis as unknown as { __probeReady?: boolean };
    delete gate.__probeReady;
    folder.add(
      'probe',
      manifest(),
      fieldAction().replace(
        'register(ctx) {',
        "register(ctx) { if (!globalThis.__probeReady) throw new Error('not yet');",
      ),
    );
    let now = 1_000_000;
    vi.spyOn(Date, 'now').mockImplementation(() => now);
    await discoverAndLoadPlugins();
    expect(listFailedPlugins().map((f) => f.error)).toEqual(['[plugin com.example.probe] register() threw: not yet']);
    const logged = () =>
      vi
        .mocked(console.error)
        .mock.calls.filter((c) => String(c[0]).startsWith('[plugin] reload failed for com.example.probe:')).length;
    for (const [step, want] of [
      [0, 1],
      [5_000, 1],
      [50_000, 1],
      [10_000, 2],
      [5_000, 2],
    ] as const) {
      now += step;
      await reconcilePlugins();
      expect([step, logged()]).toEqual([step, want]);
    }
    expect(console.error).toHaveBeenCalledWith(
      '[plugin] reload failed for com.example.probe: [plugin com.example.probe] register() threw: not yet',
    );
    gate.__probeReady = true;
    await reconcilePlugins();
    expect([isLoadedPlugin('com.example.probe'), listFailedPlugins()]).toEqual([true, []]);
    delete gate.__probeReady;
  });

  it('one dropped in while running whose register() throws after approval fails at once, card and toast, not greyed', async () => {
    localStorage.removeItem('plugin-approval:com.example.probe:1.0.0');
    await discoverAndLoadPlugins();
    folder.add(
      'probe',
      manifest(),
      fieldAction().replace('register(ctx) {', "register(ctx) { throw new Error('boom');"),
    );
    void reconcilePlugins();
    await answer('approved');
    await pluginLoadSettled('com.example.probe');
    const reason = '[plugin com.example.probe] register() threw: boom';
    expect(listFailedPlugins().map((f) => f.error)).toEqual([reason]);
    expect(toasts.shown.map((t) => [t.tone, t.title])).toEqual([
      ['error', `플러그인 로드 실패: com.example.probe — ${reason}`],
    ]);
    // Neither a second toast on the next passes, nor a grey card beside the failed one.
    await reconcilePlugins();
    await reconcilePlugins();
    expect([toasts.shown.length, listFailedPlugins().length, listLoadedPlugins()]).toEqual([1, 1, []]);
    // A denied one is no failure.
    folder.add('other', manifest({ id: 'com.example.other', name: 'Other' }), fieldAction());
    void reconcilePlugins();
    await answer('denied');
    await pluginLoadSettled('com.example.other');
    expect([toasts.shown.length, listFailedPlugins().map((f) => f.id)]).toEqual([1, ['com.example.probe']]);
  });

  it("lists a loaded plug-in's actions by the names the picker shows", async () => {
    folder.add('probe', manifest(), fieldAction());
    await discoverAndLoadPlugins();
    const entry = listLoadedPlugins()[0];
    expect(entry.actionIds).toEqual(['com.example.probe:run']);
    expect(entry.actionIds.map((id) => t(getAction(id)!.label))).toEqual(['Run probe']);
  });
});

describe('reconcile and switch', () => {
  beforeEach(() => localStorage.setItem('plugin-approval:com.example.probe:1.0.0', 'approved'));

  it('reloads a touched entry without asking, asks again for a new version, unloads a removed folder', async () => {
    folder.add('probe', manifest(), fieldAction());
    await discoverAndLoadPlugins();
    expect(isLoadedPlugin('com.example.probe')).toBe(true);
    // Same version, new entry file: reloaded, no question.
    folder.add('probe', manifest(), fieldAction("[{ kind: 'toggle', key: 'on', label: 'on' }]"));
    await reconcilePlugins();
    expect(currentApproval()).toBeNull();
    expect(isLoadedPlugin('com.example.probe')).toBe(true);
    folder.add('probe', manifest({ version: '2.0.0' }), fieldAction());
    await reconcilePlugins();
    await answer('approved');
    await pluginLoadSettled('com.example.probe');
    expect(listLoadedPlugins()[0].manifest.version).toBe('2.0.0');
    folder.remove('probe');
    await reconcilePlugins();
    expect(isLoadedPlugin('com.example.probe')).toBe(false);
    expect(listLoadedPlugins()).toEqual([]);
  });

  it('keeps a built-in system plug-in loaded while its folder is missing', async () => {
    folder.bridge(['real']).install();
    folder.add('real', manifest({ id: 'com.vorpane.real', system: true }), fieldAction());
    await discoverAndLoadPlugins();
    folder.remove('real');
    await reconcilePlugins();
    expect(isLoadedPlugin('com.vorpane.real')).toBe(true);
    expect(console.warn).toHaveBeenCalledWith(
      '[plugin] com.vorpane.real not in seen but system=true — keeping loaded (transient list_plugins glitch)',
    );
  });

  it('switched off: unloaded at once, listed as off, and a press does nothing', async () => {
    folder.add('probe', manifest(), fieldAction(undefined, "await host.toast('ran');"));
    await discoverAndLoadPlugins();
    setPluginEnabled('com.example.probe', false);
    await flush();
    await reconcilePlugins();
    expect(localStorage.getItem('plugin-enabled:com.example.probe')).toBe('false');
    expect(isLoadedPlugin('com.example.probe')).toBe(false);
    expect(listLoadedPlugins().map((p) => [p.manifest.id, p.enabled])).toEqual([['com.example.probe', false]]);
    await runPluginAction({ actionType: 'com.example.probe:run', actionValue: 'x', buttonId: 'b1' });
    expect(bridge.count('plugin_emit_toast')).toBe(0);
    setPluginEnabled('com.example.probe', true);
    await reconcilePlugins();
    expect(isLoadedPlugin('com.example.probe')).toBe(true);
  });
});

describe('reading the folder again while the window is hidden', () => {
  beforeEach(() => localStorage.setItem('plugin-approval:com.example.probe:1.0.0', 'approved'));
  const setHidden = (hidden: boolean) => {
    Object.defineProperty(document, 'visibilityState', { value: hidden ? 'hidden' : 'visible', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  };
  afterEach(() => {
    setHidden(false);
    vi.useRealTimers();
  });
  const press = () => runPluginAction({ actionType: 'com.example.probe:run', actionValue: '', buttonId: 'b1' });
  const execMark = (name: string) => fieldAction(undefined, `globalThis.__ran_${name} = true;`);

  it('reads nothing periodically while hidden; a run reads a stale folder first; showing reads it at once', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    folder.add('probe', manifest(), execMark('v1'));
    await discoverAndLoadPlugins();
    const shown = bridge.count('list_plugins');
    vi.advanceTimersByTime(5000);
    await flush();
    expect(bridge.count('list_plugins')).toBe(shown + 1);

    setHidden(true);
    const hidden = bridge.count('list_plugins');
    vi.advanceTimersByTime(60_000);
    await flush();
    expect(bridge.count('list_plugins')).toBe(hidden);

    // Changed while hidden: the run reads the folder first and runs the new code, once.
    folder.add('probe', manifest(), execMark('v2'));
    await press();
    expect([bridge.count('list_plugins'), ran('v1'), ran('v2')]).toEqual([hidden + 1, false, true]);
    await press();
    expect(bridge.count('list_plugins')).toBe(hidden + 1);
    // Within one period of the last reading, a run reads nothing.
    vi.advanceTimersByTime(4000);
    await press();
    expect(bridge.count('list_plugins')).toBe(hidden + 1);

    setHidden(false);
    await flush();
    expect(bridge.count('list_plugins')).toBe(hidden + 2);
    vi.advanceTimersByTime(5000);
    await flush();
    expect(bridge.count('list_plugins')).toBe(hidden + 3);
  });
});

describe('action runs', () => {
  beforeEach(() => localStorage.setItem('plugin-approval:com.example.probe:1.0.0', 'approved'));

  it('runs onExecute with the parsed state and a host bound to the button', async () => {
    folder.add(
      'probe',
      manifest(),
      fieldAction(undefined, "host.toast('run'); host.showPopover([{ label: state.msg, value: '1' }]);"),
    );
    await discoverAndLoadPlugins();
    await runPluginAction({ actionType: 'com.example.probe:run', actionValue: 'hi', buttonId: 'b7' });
    const toast = bridge.calls.find((c) => c.cmd === 'plugin_emit_toast')!;
    expect(toast.args).toEqual({ message: 'Run probe', tone: 'info', pluginId: 'com.example.probe' });
    expect(bridge.calls.find((c) => c.cmd === 'plugin_emit_popover')!.args).toEqual({
      buttonId: 'b7',
      rows: [{ label: 'hi', value: '1' }],
    });
  });

  it('turns a throwing onExecute into an error toast naming the plug-in, and ignores presses it cannot place', async () => {
    folder.add('probe', manifest(), fieldAction(undefined, "throw new Error('OBS is gone');"));
    await discoverAndLoadPlugins();
    await runPluginAction({ actionType: 'com.example.probe:run', actionValue: '', buttonId: 'b1' });
    expect(bridge.calls.filter((c) => c.cmd === 'plugin_emit_toast').map((c) => c.args)).toEqual([
      { message: 'Probe: OBS is gone', tone: 'error', pluginId: 'com.example.probe' },
    ]);
    for (const actionType of ['nonamespace', 'com.example.other:run', 'com.example.probe:missing'])
      await runPluginAction({ actionType, actionValue: '', buttonId: 'b1' });
    expect(bridge.count('plugin_emit_toast')).toBe(1);
    expect(console.warn).toHaveBeenCalledWith('[plugin] dispatch: no namespace in "nonamespace"');
    expect(console.info).toHaveBeenCalledWith(
      '[plugin] dispatch: no loaded plugin "com.example.other" for action "com.example.other:run"',
    );
    expect(console.warn).toHaveBeenCalledWith(
      '[plugin] dispatch: plugin "com.example.probe" has no executor for "com.example.probe:missing"',
    );
  });
});
