// The approval dialog, and the plug-in pages of the settings dialog against plug-in folders on disk:
// the list page with its cards, failed-load cards and refused folders (same Korean texts in every
// language), a plug-in's settings page with draft, save and revert, a system plug-in's live commit,
// secret fields kept in the secret store, and install links handled once within their
// de-duplication window.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, createElement } from '../../ui/node_modules/react';
import { createRoot, type Root } from '../../ui/node_modules/react-dom/client';
import { changeLanguage, initTranslations } from '../../ui/src/i18n';
import { currentApproval, requestApproval, storedDecision } from '../../ui/src/plugins/approval';
import { ApprovalDialog } from '../../ui/src/plugins/ApprovalDialog';
import type { PluginManifest } from '../../ui/src/plugins/manifest';
import { discoverAndLoadPlugins, isLoadedPlugin, resetLoader, setLoaderNotifier } from '../../ui/src/plugins/loader';
import { PluginListPage } from '../../ui/src/plugins/PluginListPage';
import { PluginSettingsSection, setSettingsNotifier } from '../../ui/src/plugins/SettingsPage';
import { handleInstallLink, setInstallLinkClock, setInstallLinkNotifier } from '../../ui/src/plugins/installLink';
import { resetPluginConfig } from '../../ui/src/plugins/pluginConfig';
import { ShellStore } from '../../ui/src/shell/store';
import { ShellContext } from '../../ui/src/shell/useShell';
import { flush, type FakeBridge } from './fakeBridge';
import { Toasts } from './fakeToasts';
import { fieldAction, importFromDisk, manifest, PluginFolder } from './plugins/pluginFolder';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

initTranslations('en');
importFromDisk();

let folder: PluginFolder;
let bridge: FakeBridge;
let toasts: Toasts;
let secrets: Map<string, string>;
let root: Root | null = null;
let host: HTMLDivElement;

beforeEach(() => {
  localStorage.clear();
  resetPluginConfig();
  folder = new PluginFolder();
  secrets = new Map();
  bridge = withSecrets(folder.bridge());
  toasts = new Toasts();
  setLoaderNotifier(toasts);
  setSettingsNotifier(toasts);
  setInstallLinkNotifier(toasts);
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
});
afterEach(async () => {
  if (root) await act(async () => root!.unmount());
  root = null;
  host?.remove();
  resetLoader();
  folder.dispose();
  vi.restoreAllMocks();
});

function withSecrets(b: FakeBridge): FakeBridge {
  return b
    .on('plugin_secret_get', (a) => secrets.get(`${a.pluginId}/${a.name}`) ?? null)
    .on('plugin_secret_set', (a) => {
      secrets.set(`${a.pluginId}/${a.name}`, a.value as string);
      return null;
    })
    .on('plugin_secret_delete', (a) => {
      secrets.delete(`${a.pluginId}/${a.name}`);
      return null;
    })
    .on('remove_plugin', () => Promise.reject('permission denied'))
    .on('reveal_plugin_folder', () => null)
    .install();
}

async function mount(node: ReturnType<typeof createElement>) {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  const store = new ShellStore(toasts, null);
  await act(async () => root!.render(createElement(ShellContext.Provider, { value: store }, node)));
  await act(async () => flush());
}
const $ = (sel: string) => host.querySelector(sel) as HTMLElement | null;
async function type(el: Element | null, value: string) {
  const input = el as HTMLInputElement;
  await act(async () => {
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value')!.set!.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
async function click(el: Element | null) {
  await act(async () => (el as HTMLElement).click());
  await act(async () => flush());
}

const settingsEntry = (schema: string, extra = '') =>
  fieldAction(
    undefined,
    '',
    `ctx.registerSettings({
  createDefault: () => ({ name: 'default', token: '' }),
  isValid: (s) => s.name !== 'bad',
  schema: (s) => ${schema},
  ${extra}
});`,
  );
const nameAndToken =
  "[{ kind: 'text', key: 'name', label: 'name' }, { kind: 'text', key: 'token', label: 'token', secret: true }]";

describe('approval dialog', () => {
  it('asks from the manifest alone, and lets a later question be answered first', async () => {
    const ask = (m: Record<string, unknown>) => requestApproval(manifest(m) as PluginManifest, false);
    await mount(createElement(ApprovalDialog));
    const first = ask({
      id: 'com.example.a',
      name: 'A',
      author: { name: 'Ann' },
      httpHosts: ['*'],
      permissions: ['input'],
    });
    await act(async () => flush());
    const dialog = () => document.querySelector('[data-testid=plugin-approval]') as HTMLElement | null;
    const buttons = () => [...dialog()!.querySelectorAll('button')].map((b) => b.textContent);
    expect([
      dialog()!.querySelector('.approval-plugin')?.textContent,
      dialog()!.querySelector('[data-testid=approval-id]')?.textContent,
      dialog()!.querySelector('[data-testid=approval-author]')?.textContent,
      buttons(),
    ]).toEqual(['A v1.0.0', 'com.example.a', '만든 이: Ann', ['취소', '추가']]);
    expect(dialog()!.textContent).toContain('외부 서버 (HTTP)모든 호스트기타 권한키보드 입력 시뮬레이션');
    const second = ask({ id: 'com.example.b', name: 'B' });
    await act(async () => flush());
    expect([dialog()!.querySelector('.approval-waiting')?.textContent, buttons()]).toEqual([
      '외 1개 대기 중',
      ['나중에', '취소', '추가'],
    ]);
    await act(async () => (document.querySelector('[data-testid=approval-later]') as HTMLElement).click());
    expect([
      dialog()!.querySelector('.approval-plugin')?.textContent,
      dialog()!.querySelector('[data-testid=approval-author]'),
    ]).toEqual(['B v1.0.0', null]);
    await act(async () => (document.querySelector('[data-testid=approval-approve]') as HTMLElement).click());
    expect(await second).toBe('approved');
    expect([dialog()!.querySelector('.approval-plugin')?.textContent, buttons()]).toEqual([
      'A v1.0.0',
      ['취소', '추가'],
    ]);
    await act(async () => (document.querySelector('[data-testid=approval-deny]') as HTMLElement).click());
    expect(await first).toBe('denied');
    expect(dialog()).toBeNull();
  });

  it('binds the answer to the folder and digest asked about, and asks anew when they change', async () => {
    await mount(createElement(ApprovalDialog));
    const dialog = () => document.querySelector('[data-testid=plugin-approval]') as HTMLElement | null;
    const narrow = manifest({ id: 'com.example.w', name: 'W' }) as PluginManifest;
    const wide = manifest({ id: 'com.example.w', name: 'W', fsRead: ['~/**'] }) as PluginManifest;
    const asked = requestApproval(narrow, false, { folder: 'w', digest: 'd1' });
    await act(async () => flush());
    expect(dialog()!.textContent).not.toContain('파일 (읽기 전용)');
    expect(requestApproval(narrow, false, { folder: 'w', digest: 'd1' })).toBe(asked);
    // The files changed while the question was on screen: it is withdrawn and the new one shown.
    const again = requestApproval(wide, false, { folder: 'w', digest: 'd2' });
    expect(await asked).toBe('withdrawn');
    await act(async () => flush());
    expect(dialog()!.textContent).toContain('파일 (읽기 전용)~/**');
    expect(document.querySelector('[data-testid=approval-later]')).toBeNull();
    await act(async () => (document.querySelector('[data-testid=approval-approve]') as HTMLElement).click());
    expect(await again).toBe('approved');
    expect(storedDecision('com.example.w', '1.0.0', { folder: 'w', digest: 'd2' })).toBe('approved');
    for (const other of [{ folder: 'w', digest: 'd1' }, { folder: 'impostor', digest: 'd2' }, {}])
      expect(storedDecision('com.example.w', '1.0.0', other)).toBeNull();
  });
});

describe('plug-in list page', () => {
  it.each(['en', 'ja', 'ko'] as const)('shows cards and failed-load cards with the same texts in %s', async (lang) => {
    await changeLanguage(lang);
    localStorage.setItem('plugin-approval:com.example.probe:1.0.0', 'approved');
    folder.add(
      'probe',
      manifest({ author: { name: 'Ann' }, description: { en: 'Probe in English', ko: '프로브' } }),
      fieldAction(),
    );
    folder.add('broken', manifest({ id: 'com.example.broken', vorpaneApi: '2' }), fieldAction());
    await discoverAndLoadPlugins();
    await mount(createElement(PluginListPage));
    expect($('.set-group-title')?.textContent).toBe('플러그인');
    expect($('.plugin-list-heading')?.textContent).toBe('로드 실패');
    expect($('[data-testid=plugin-failed-reason]')?.textContent).toBe(
      '[plugin com.example.broken] manifest.vorpaneApi "2" is unsupported (this host accepts "1")',
    );
    expect($('[data-testid=plugin-failed-card] button')?.textContent).toBe('재시도');
    const card = $('[data-testid=plugin-card]')!;
    expect(card.textContent).toContain('Probe');
    expect(card.textContent).toContain('v1.0.0');
    expect(card.textContent).toContain(lang === 'ko' ? '프로브' : 'Probe in English');
    expect(card.textContent).toContain('제작자Ann');
    expect($('[data-testid=plugin-switch]')?.getAttribute('title')).toBe('비활성화');
    await changeLanguage('en');
  });

  it('switches a plug-in off from its card, and shows a failed removal with its reason', async () => {
    localStorage.setItem('plugin-approval:com.example.probe:1.0.0', 'approved');
    folder.add('probe', manifest(), fieldAction());
    await discoverAndLoadPlugins();
    await mount(createElement(PluginListPage));
    await click($('[data-testid=plugin-switch]'));
    while (isLoadedPlugin('com.example.probe')) await act(async () => flush());
    expect(isLoadedPlugin('com.example.probe')).toBe(false);
    expect($('[data-testid=plugin-card]')?.className).toContain('is-off');
    expect($('[data-testid=plugin-switch]')?.getAttribute('title')).toBe('활성화');
    const alerts: string[] = [];
    window.alert = (m?: unknown) => void alerts.push(String(m));
    await click($('[data-testid=plugin-remove]'));
    expect(document.querySelector('[data-testid=confirm-dialog]')?.textContent).toContain(
      '"Probe" 을 제거할까요? 폴더가 삭제되고 다음 reconcile (~5초) 에 unload 됩니다.',
    );
    await click(document.querySelector('[data-testid=confirm-ok]'));
    expect(alerts).toEqual(['제거 실패: permission denied']);
    expect($('[data-testid=plugin-remove]')?.textContent).toBe('제거');
  });

  it('shows a folder the desktop refused with its folder and reason, offering to show or remove it, not to retry', async () => {
    const reason =
      'folder "evil" claims the id "com.vorpane.obs" of a built-in plug-in; built-in plug-ins load only from the folder the program installs';
    folder.refused = [{ id: 'com.vorpane.obs', folder: 'evil', reason }];
    const removed: unknown[] = [];
    bridge.on('remove_plugin', (a) => {
      removed.push(a.pluginId);
      return null;
    });
    await discoverAndLoadPlugins();
    await mount(createElement(PluginListPage));
    const card = $('[data-testid=plugin-failed-card][data-folder=evil]')!;
    expect([
      card.querySelector('.plugin-card-head')?.textContent,
      $('[data-testid=plugin-failed-reason]')?.textContent,
    ]).toEqual(['com.vorpane.obsevil/', reason]);
    expect([...card.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['폴더 보기', '제거']);
    await click(card.querySelectorAll('button')[0]);
    expect(bridge.calls.filter((c) => c.cmd === 'reveal_plugin_folder').map((c) => c.args)).toEqual([
      { pluginId: 'evil' },
    ]);
    await click(card.querySelectorAll('button')[1]);
    expect(document.querySelector('[data-testid=confirm-dialog]')?.textContent).toContain('"evil" 폴더를 제거할까요?');
    folder.refused = [];
    await click(document.querySelector('[data-testid=confirm-ok]'));
    while ($('[data-testid=plugin-failed-card]')) await act(async () => flush());
    expect([removed, $('[data-testid=plugin-failed-card]')]).toEqual([['evil'], null]);
  });

  it('shows the empty state without plug-ins', async () => {
    await discoverAndLoadPlugins();
    await mount(createElement(PluginListPage));
    expect($('.plugin-empty')?.textContent).toBe(
      '아직 설치된 플러그인이 없습니다. 플러그인 폴더에 드롭하면 자동 로드됩니다.',
    );
  });
});

describe('plug-in settings page', () => {
  beforeEach(() => localStorage.setItem('plugin-approval:com.example.probe:1.0.0', 'approved'));

  it('stores the defaults on first view, edits a draft, reverts, refuses an invalid draft and saves', async () => {
    folder.add('probe', manifest(), settingsEntry(nameAndToken));
    await discoverAndLoadPlugins();
    await mount(createElement(PluginSettingsSection, { id: 'com.example.probe' }));
    expect(JSON.parse(localStorage.getItem('plugin-settings:com.example.probe')!)).toEqual({
      name: 'default',
      token: '',
    });
    const save = () => $('[data-testid=plugin-settings-save]') as HTMLButtonElement;
    await type($('input[data-key=name]'), 'bad');
    expect($('.plugin-settings-footer .set-error')?.textContent).toBe('유효하지 않은 값');
    expect(save().disabled).toBe(true);
    await click($('[data-testid=plugin-settings-revert]'));
    expect(($('input[data-key=name]') as HTMLInputElement).value).toBe('default');
    await type($('input[data-key=name]'), 'mine');
    await type($('input[data-key=token]'), 'tok-123');
    await click(save());
    expect(JSON.parse(localStorage.getItem('plugin-settings:com.example.probe')!)).toEqual({ name: 'mine' });
    expect(secrets.get('com.example.probe/token')).toBe('tok-123');
    expect(localStorage.getItem('plugin-settings:com.example.probe')).not.toContain('tok-123');
    expect(toasts.shown).toContainEqual({ tone: 'success', title: '저장됨' });
  });

  it('reads secret fields back from the secret store', async () => {
    secrets.set('com.example.probe/token', 'kept');
    localStorage.setItem('plugin-settings:com.example.probe', JSON.stringify({ name: 'n' }));
    folder.add('probe', manifest(), settingsEntry(nameAndToken));
    await discoverAndLoadPlugins();
    await mount(createElement(PluginSettingsSection, { id: 'com.example.probe' }));
    expect(($('input[data-key=token]') as HTMLInputElement).value).toBe('kept');
    expect(($('input[data-key=token]') as HTMLInputElement).type).toBe('password');
  });

  it('keeps a secret typed before the stored secrets have been read, in the page and in the store', async () => {
    secrets.set('com.example.probe/token', 'old');
    let release = () => {};
    const read = new Promise<void>((r) => (release = r));
    bridge.on('plugin_secret_get', async (a) => {
      await read;
      return secrets.get(`${a.pluginId}/${a.name}`) ?? null;
    });
    folder.add('probe', manifest(), settingsEntry(nameAndToken));
    await discoverAndLoadPlugins();
    await mount(createElement(PluginSettingsSection, { id: 'com.example.probe' }));
    await type($('input[data-key=token]'), 'typed-early');
    await act(async () => release());
    await act(async () => flush());
    expect(($('input[data-key=token]') as HTMLInputElement).value).toBe('typed-early');
    await click($('[data-testid=plugin-settings-save]'));
    expect(secrets.get('com.example.probe/token')).toBe('typed-early');
  });

  it('commits each change of a built-in system plug-in at once and tells its config subscribers', async () => {
    bridge = withSecrets(folder.bridge(['sys']));
    folder.add(
      'sys',
      manifest({ id: 'com.vorpane.sys', system: true }),
      settingsEntry("[{ kind: 'toggle', key: 'on', label: 'on' }]", 'onChange: (n) => { window.__seen = n.on; },'),
    );
    await discoverAndLoadPlugins();
    await mount(createElement(PluginSettingsSection, { id: 'com.vorpane.sys' }));
    expect($('[data-testid=plugin-settings-save]')).toBeNull();
    await click($('button[data-key=on]'));
    expect(JSON.parse(localStorage.getItem('plugin-settings:com.vorpane.sys')!).on).toBe(true);
    expect((window as unknown as { __seen?: boolean }).__seen).toBe(true);
  });

  it('draws a refused settings schema as an error panel, and a plug-in without settings as a note', async () => {
    folder.add(
      'probe',
      manifest(),
      settingsEntry(
        "s.name === 'x' ? [{ kind: 'appPicker', key: 'a', label: 'a' }] : [{ kind: 'text', key: 'name', label: 'name' }]",
      ),
    );
    localStorage.setItem('plugin-settings:com.example.probe', JSON.stringify({ name: 'x' }));
    await discoverAndLoadPlugins();
    await mount(createElement(PluginSettingsSection, { id: 'com.example.probe' }));
    expect($('.plugin-schema-error')?.textContent).toBe(
      'Plugin settings schema error[plugin com.example.probe] Disallowed widget kind: "appPicker". External plugins can only use the public widget vocabulary.',
    );
  });

  it('says so for a plug-in that is not loaded', async () => {
    await discoverAndLoadPlugins();
    await mount(createElement(PluginSettingsSection, { id: 'com.example.gone' }));
    expect($('[data-testid=plugin-settings-missing]')?.textContent).toBe(
      '플러그인을 찾을 수 없음id "com.example.gone" 가 더 이상 로드되어 있지 않습니다.',
    );
  });
});

describe('install links', () => {
  it('handles a link sent twice within 5 s once, and again after the window', async () => {
    folder.add('probe', manifest(), fieldAction());
    localStorage.setItem('plugin-approval:com.example.probe:1.0.0', 'denied');
    await discoverAndLoadPlugins();
    let now = 1000;
    setInstallLinkClock(() => now);
    const link = 'vorpane://install-plugin?id=com.example.probe';
    const first = handleInstallLink(link);
    // The second launch's copy of the same link arrives while the first is still asking.
    now += 1200;
    expect(await handleInstallLink(link)).toEqual({ handled: false });
    while (!currentApproval()) await flush();
    expect(currentApproval()?.manifest.id).toBe('com.example.probe');
    currentApproval()!.complete('approved');
    expect(await first).toEqual({ handled: true, id: 'com.example.probe', ok: true });
    expect(isLoadedPlugin('com.example.probe')).toBe(true);
    expect(bridge.count('install_bundled_plugins')).toBe(2);
    // Past the window the same link is handled again: forgotten approval, asked once more.
    now += 5000;
    const again = handleInstallLink(link);
    while (!currentApproval()) await flush();
    currentApproval()!.complete('approved');
    expect(await again).toEqual({ handled: true, id: 'com.example.probe', ok: true });
    setInstallLinkClock(null);
  });

  it('reports an id that is nowhere, and ignores links of other commands or schemes', async () => {
    await discoverAndLoadPlugins();
    setInstallLinkClock(() => 0);
    expect(await handleInstallLink('vorpane://install-plugin?id=%20com.example.none%20')).toEqual({
      handled: true,
      id: 'com.example.none',
      ok: false,
    });
    expect(toasts.shown.map((t) => t.title)).toEqual(['Plug-in "com.example.none" was not found.']);
    // The window's own language, whichever it is.
    for (const [lang, text] of [
      ['ja', 'プラグイン「com.example.none」が見つかりません。'],
      ['ko', '플러그인 "com.example.none" 을 찾을 수 없어요.'],
    ] as const) {
      await changeLanguage(lang);
      toasts.shown = [];
      setInstallLinkClock(() => 0);
      await handleInstallLink('vorpane://install-plugin?id=com.example.none');
      expect(toasts.shown.map((t) => t.title)).toEqual([text]);
    }
    await changeLanguage('en');
    expect(await handleInstallLink('vorpane:install-plugin')).toEqual({ handled: true, id: '', ok: false });
    expect(await handleInstallLink('vorpane://open?id=x')).toEqual({ handled: false });
    expect(await handleInstallLink('https://install-plugin/?id=x')).toEqual({ handled: false });
    setInstallLinkClock(null);
  });
});
