// The plug-in loader against plug-in folders on disk: approval, denial, every broken manifest and
// registration with its exact toast and failed-card text in each language, the reconcile, the switch.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { changeLanguage, initTranslations } from '../../ui/src/i18n';
import { getAction, listActions } from '../../ui/src/actions/library';
import { currentApproval } from '../../ui/src/plugins/approval';
import {
  discoverAndLoadPlugins, isLoadedPlugin, listFailedPlugins, listLoadedPlugins, reconcilePlugins, resetLoader,
  retryLoadPlugin, setLoaderNotifier, setPluginEnabled,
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
  for (let i = 0; i < 200 && !currentApproval(); i++) await flush();
  const req = currentApproval();
  expect(req).not.toBeNull();
  req!.complete(decision);
}

describe('approval', () => {
  it('loads an approved plug-in with its actions in the library and its translated label, and asks once', async () => {
    folder.add('probe', manifest({ httpHosts: ['api.example.com'] }), fieldAction());
    const start = discoverAndLoadPlugins();
    await answer('approved');
    await start;
    expect(isLoadedPlugin('com.example.probe')).toBe(true);
    const d = getAction('com.example.probe:run')!;
    expect(d.label).toBe('actions.com.example.probe.run');
    expect(d.defaultIcon).toBe('phosphor:Lightning');
    expect(d.createDefault()).toBe('hello');
    expect(localStorage.getItem('plugin-approval:com.example.probe:1.0.0')).toBe('approved');
    expect(listLoadedPlugins().map((p) => [p.manifest.id, p.actionCount, p.enabled])).toEqual([['com.example.probe', 1, true]]);
    // A new page life: the stored decision answers without asking.
    resetLoader();
    await discoverAndLoadPlugins();
    expect(currentApproval()).toBeNull();
    expect(isLoadedPlugin('com.example.probe')).toBe(true);
  });

  it('keeps a denied plug-in out quietly: no toast, no failed card, and later loads fail without asking', async () => {
    folder.add('probe', manifest(), fieldAction());
    const start = discoverAndLoadPlugins();
    await answer('denied');
    await start;
    expect(isLoadedPlugin('com.example.probe')).toBe(false);
    expect(toasts.shown).toEqual([]);
    expect(listFailedPlugins()).toEqual([]);
    expect(getAction('com.example.probe:run')).toBeUndefined();
    expect(console.error).toHaveBeenCalledWith('[plugin] load failed for com.example.probe: [plugin com.example.probe] user denied permission approval');
    await reconcilePlugins();
    expect(currentApproval()).toBeNull();
    expect(isLoadedPlugin('com.example.probe')).toBe(false);
  });

  it('approves a built-in system plug-in without asking, but not a dropped-in one claiming system', async () => {
    bridge = folder.bridge(['com.vorpane.real']).install();
    folder.add('real', manifest({ id: 'com.vorpane.real', system: true }), fieldAction());
    folder.add('fake', manifest({ id: 'com.example.fake', system: true }), fieldAction());
    const start = discoverAndLoadPlugins();
    await answer('approved');
    await start;
    expect(currentApproval()).toBeNull();
    expect(listLoadedPlugins().map((p) => [p.manifest.id, p.system])).toEqual([['com.vorpane.real', true], ['com.example.fake', false]]);
    expect(localStorage.getItem('plugin-approval:com.vorpane.real:1.0.0')).toBeNull();
  });
});

const broken: Array<{ what: string; manifest?: unknown; entry?: string; reason: string; id?: string }> = [
  { what: 'manifest not an object', manifest: '[1]', reason: '[plugin ?] manifest is not an object', id: '?' },
  { what: 'id with a space', manifest: manifest({ id: 'bad id' }), reason: '[plugin bad id] manifest.id "bad id" contains invalid characters (allowed: A-Z a-z 0-9 . _ -)', id: 'bad id' },
  { what: 'empty name', manifest: manifest({ name: '' }), reason: '[plugin com.example.probe] manifest.name must be a non-empty string' },
  { what: 'version a number', manifest: manifest({ version: 2 }), reason: '[plugin com.example.probe] manifest.version must be a non-empty string' },
  { what: 'api 2', manifest: manifest({ vorpaneApi: '2' }), reason: '[plugin com.example.probe] manifest.vorpaneApi "2" is unsupported (this host accepts "1")' },
  { what: 'permissions with a number', manifest: manifest({ permissions: ['input', 3] }), reason: '[plugin com.example.probe] manifest.permissions must be an array of strings' },
  { what: 'wsHosts not a list', manifest: manifest({ wsHosts: 'local' }), reason: '[plugin com.example.probe] manifest.wsHosts must be an array of strings' },
  { what: 'system not a boolean', manifest: manifest({ system: 'yes' }), reason: '[plugin com.example.probe] manifest.system must be a boolean' },
  { what: 'no default export', entry: 'export const x = 1;', reason: '[plugin com.example.probe] entry module must default-export a register(ctx) function' },
  { what: 'module that does not parse', entry: 'export default function (', reason: 'dynamic import failed (asset://localhost/' },
  { what: 'register throws', entry: "export default function () { throw new Error('boom'); }", reason: '[plugin com.example.probe] register() threw: boom' },
  { what: 'host-only widget', entry: fieldAction("[{ kind: 'hotkeyRecorder', key: 'k', label: 'k' }]"), reason: '[plugin com.example.probe] Disallowed widget kind: "hotkeyRecorder". External plugins can only use the public widget vocabulary.' },
  { what: 'numeric option value', entry: fieldAction("[{ kind: 'select', key: 'k', label: 'k', options: [{ value: 'a', label: 'a' }, { value: 2, label: 'b' }] }]"), reason: '[plugin com.example.probe] Field "select.options[1].value" must be a string' },
  { what: 'banner tone success', entry: fieldAction("[{ kind: 'banner', tone: 'success', title: 't' }]"), reason: '[plugin com.example.probe] Field "banner.tone" must be one of: info, warn, error' },
  { what: 'group without children', entry: fieldAction("[{ kind: 'group' }]"), reason: '[plugin com.example.probe] Field "group" requires children[]' },
  { what: 'refused child of a group', entry: fieldAction("[{ kind: 'group', children: [{ kind: 'toggle', key: 'k', label: 1 }] }]"), reason: '[plugin com.example.probe] Field "toggle.label" must be a string' },
  { what: 'schema not a list', entry: fieldAction('({})'), reason: '[plugin com.example.probe] schema() must return an array' },
  { what: 'schema throws', entry: fieldAction("(() => { throw new Error('no state'); })()"), reason: '[plugin com.example.probe] Initial schema() call threw: no state' },
  { what: 'descriptor without kind', entry: fieldAction('[{ key: 1 }]'), reason: '[plugin com.example.probe] Field tree contains a non-object or missing "kind"' },
  { what: 'settings twice', entry: fieldAction(undefined, '', "const s = { createDefault: () => ({}), schema: () => [] }; ctx.registerSettings(s); ctx.registerSettings(s);"), reason: '[plugin com.example.probe] registerSettings called more than once' },
  { what: 'settings schema refused', entry: fieldAction(undefined, '', "ctx.registerSettings({ createDefault: () => ({}), schema: () => [{ kind: 'appPicker', key: 'a', label: 'a' }] });"), reason: '[plugin com.example.probe] Disallowed widget kind: "appPicker". External plugins can only use the public widget vocabulary.' },
];

describe('broken plug-ins', () => {
  it.each(broken)('$what: toast and failed card carry the exact reason', async ({ manifest: m, entry, reason }) => {
    folder.add('probe', m ?? manifest(), entry ?? fieldAction());
    await discoverAndLoadPlugins();
    const listedId = typeof m === 'object' && m !== null && typeof (m as { id?: unknown }).id === 'string' ? (m as { id: string }).id : 'com.example.probe';
    const failedList = listFailedPlugins();
    if (m === '[1]') {
      // A manifest without a text id is not listed by the back end at all.
      expect(failedList).toEqual([]);
      return;
    }
    expect(failedList).toHaveLength(1);
    expect(failedList[0].id).toBe(listedId);
    expect(failedList[0].error).toContain(reason);
    expect(toasts.shown).toEqual([{ tone: 'error', title: `플러그인 로드 실패: ${listedId} — ${failedList[0].error}`, duration: 8000 }]);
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
    expect(listFailedPlugins()[0]?.error).toMatch(/^\[plugin com.example.probe\] entry ".*outside.mjs" lies outside its plug-in folder$/);
  });

  it('retries a failed plug-in from its card once it is mended', async () => {
    folder.add('probe', manifest(), fieldAction("[{ kind: 'group' }]"));
    await discoverAndLoadPlugins();
    expect(listFailedPlugins()).toHaveLength(1);
    expect(await retryLoadPlugin('com.example.probe')).toBe(false);
    expect(listFailedPlugins()[0].error).toContain('requires children[]');
    await new Promise((r) => setTimeout(r, 20));
    folder.add('probe', manifest(), fieldAction());
    const retry = retryLoadPlugin('com.example.probe');
    await answer('approved');
    expect(await retry).toBe(true);
    expect(listFailedPlugins()).toEqual([]);
    expect(isLoadedPlugin('com.example.probe')).toBe(true);
  });
});

describe('reconcile and switch', () => {
  beforeEach(() => localStorage.setItem('plugin-approval:com.example.probe:1.0.0', 'approved'));

  it('reloads a touched entry without asking, asks again for a new version, unloads a removed folder', async () => {
    folder.add('probe', manifest(), fieldAction());
    await discoverAndLoadPlugins();
    expect(isLoadedPlugin('com.example.probe')).toBe(true);
    // Same version, new entry file: reloaded, no question.
    await new Promise((r) => setTimeout(r, 20));
    folder.add('probe', manifest(), fieldAction("[{ kind: 'toggle', key: 'on', label: 'on' }]"));
    await reconcilePlugins();
    expect(currentApproval()).toBeNull();
    expect(isLoadedPlugin('com.example.probe')).toBe(true);
    folder.add('probe', manifest({ version: '2.0.0' }), fieldAction());
    const pass = reconcilePlugins();
    await answer('approved');
    await pass;
    expect(listLoadedPlugins()[0].manifest.version).toBe('2.0.0');
    folder.remove('probe');
    await reconcilePlugins();
    expect(isLoadedPlugin('com.example.probe')).toBe(false);
    expect(listLoadedPlugins()).toEqual([]);
  });

  it('keeps a built-in system plug-in loaded while its folder is missing', async () => {
    folder.bridge(['com.vorpane.real']).install();
    folder.add('real', manifest({ id: 'com.vorpane.real', system: true }), fieldAction());
    await discoverAndLoadPlugins();
    folder.remove('real');
    await reconcilePlugins();
    expect(isLoadedPlugin('com.vorpane.real')).toBe(true);
    expect(console.warn).toHaveBeenCalledWith('[plugin] com.vorpane.real not in seen but system=true — keeping loaded (transient list_plugins glitch)');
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

describe('action runs', () => {
  beforeEach(() => localStorage.setItem('plugin-approval:com.example.probe:1.0.0', 'approved'));

  it('runs onExecute with the parsed state and a host bound to the button', async () => {
    folder.add('probe', manifest(), fieldAction(undefined,
      "host.toast('run'); host.showPopover([{ label: state.msg, value: '1' }]);"));
    await discoverAndLoadPlugins();
    await runPluginAction({ actionType: 'com.example.probe:run', actionValue: 'hi', buttonId: 'b7' });
    const toast = bridge.calls.find((c) => c.cmd === 'plugin_emit_toast')!;
    expect(toast.args).toEqual({ message: 'Run probe', tone: 'info', pluginId: 'com.example.probe' });
    expect(bridge.calls.find((c) => c.cmd === 'plugin_emit_popover')!.args).toEqual({ buttonId: 'b7', rows: [{ label: 'hi', value: '1' }] });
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
    expect(console.info).toHaveBeenCalledWith('[plugin] dispatch: no loaded plugin "com.example.other" for action "com.example.other:run"');
    expect(console.warn).toHaveBeenCalledWith('[plugin] dispatch: plugin "com.example.probe" has no executor for "com.example.probe:missing"');
  });
});
