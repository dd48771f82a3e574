import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, createElement, useState } from '../../ui/node_modules/react';
import { createRoot, type Root } from '../../ui/node_modules/react-dom/client';
import { initTranslations } from '../../ui/src/i18n';
import { addAction, removeAction, type ActionDefinition } from '../../ui/src/actions/library';
import { setEditorNotifier } from '../../ui/src/buttonEditor/ButtonEditor';
import { installButtonEditor } from '../../ui/src/buttonEditor/register';
import { cellEditing, editingMode } from '../../ui/src/editor/editingController';
import { applyDraft } from '../../ui/src/buttonEditor/editorModel';
import { startButtonMetaSync } from '../../ui/src/actions/metaSync';
import { ShellStore } from '../../ui/src/shell/store';
import { ShellContext, useShell } from '../../ui/src/shell/useShell';
import type { ButtonDef } from '../../ui/src/lib/types';
import { FakeBridge } from './fakeBridge';
import { Toasts } from './fakeToasts';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const stored = (over: Partial<ButtonDef>): ButtonDef => ({
  id: 'b1',
  pageId: 'p1',
  position: 0,
  label: 'Copy',
  icon: 'phosphor:Copy',
  actionType: 'hotkey',
  actionValue: 'ctrl+c',
  showLabel: false,
  ...over,
});

// The cell as the grid hands it over: the button at the position, read from the store, and the
// picker dialog or the editor as the grid chooses between them.
function Cell({ position }: { position: number }) {
  const s = useShell();
  const button = (s.buttonsByPage.p1 ?? []).find((b) => b.position === position);
  const [pick, setPick] = useState<{ pending?: ActionDefinition; changing: boolean }>({ changing: false });
  const editing = cellEditing()!;
  if (editingMode(position, !!button, !!pick.pending, pick.changing) === 'picker') {
    return editing.picker({
      open: true,
      onPick: (d) => setPick({ pending: d, changing: false }),
      onClose: () => {},
      returnFocus: () => {},
    });
  }
  return editing.editor({
    pageId: 'p1',
    position,
    button,
    pending: pick.pending,
    onRequestChangeAction: () => setPick({ changing: true }),
  });
}

let root: Root;
let host: HTMLDivElement;
let bridge: FakeBridge;
let store: ShellStore;
let toasts: Toasts;
let failUpsert = false;

const upserts = () => bridge.calls.filter((c) => c.cmd === 'upsert_button').map((c) => c.args.button as ButtonDef);

async function open(buttons: ButtonDef[], position = 0) {
  store.setPageButtons('p1', buttons);
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  mounted = true;
  await act(async () =>
    root.render(createElement(ShellContext.Provider, { value: store }, createElement(Cell, { position }))),
  );
}
let mounted = false;
async function close() {
  if (!mounted) return;
  mounted = false;
  await act(async () => root.unmount());
  host.remove();
}
// The picker is a dialog of its own, outside the cell.
const $ = <T extends Element = HTMLElement>(sel: string) => document.querySelector(sel) as T | null;
async function click(el: Element | null) {
  await act(async () => (el as HTMLElement).click());
}
// Sets an input's text the way typing does, so React sees the change.
async function type(el: HTMLInputElement | HTMLTextAreaElement | null, text: string) {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, text);
    el!.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
async function choose(el: HTMLSelectElement | null, value: string) {
  await act(async () => {
    el!.value = value;
    el!.dispatchEvent(new Event('change', { bubbles: true }));
  });
}
async function wait(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeAll(() => {
  initTranslations('en');
  installButtonEditor();
});
beforeEach(() => {
  vi.useFakeTimers();
  failUpsert = false;
  toasts = new Toasts();
  setEditorNotifier(toasts);
  bridge = new FakeBridge()
    .on('upsert_button', () => (failUpsert ? Promise.reject('storage: disk full') : null))
    .on('set_recording_hotkey', () => null)
    .install();
  store = new ShellStore(toasts, null);
});
afterEach(async () => {
  // A failed test leaves its editor mounted; it must not run on into the next one.
  await close();
  vi.useRealTimers();
});

describe('button editor', () => {
  it('an empty cell offers the picker; a media pick is stored at once with its default value', async () => {
    await open([], 3);
    expect($('[data-testid="action-picker"]')).not.toBeNull();
    await click($('[data-action="media:audio"]'));
    expect(upserts()).toEqual([
      expect.objectContaining({
        pageId: 'p1',
        position: 3,
        actionType: 'media',
        actionValue: 'volume_up',
        label: 'Volume +',
        icon: 'phosphor:SpeakerHigh',
        showLabel: false,
        categoryKey: 'actions.categories.media',
        missingPlugin: false,
      }),
    ]);
    expect(store.state.buttonsByPage.p1.map((b) => b.position)).toEqual([3]);
    expect(bridge.emitted.map((e) => e.event)).toContain('buttons-changed');
    // Choosing "Mute" relabels the button and writes once after the pause.
    await choose($<HTMLSelectElement>('select[data-key="sub"]'), 'mute');
    await wait(400);
    expect(
      upserts()
        .slice(1)
        .map((b) => [b.actionValue, b.label, b.icon]),
    ).toEqual([['mute', 'Mute', 'phosphor:SpeakerX']]);
    expect(new Set(upserts().map((b) => b.id)).size).toBe(1);
    await close();
  });

  it('stores nothing for an action whose default is not valid until it becomes valid', async () => {
    await open([], 1);
    await click($('[data-action="url"]'));
    expect(upserts()).toEqual([]);
    await click($('[data-testid="change-action"]'));
    await click($('[data-action="text"]'));
    await type($<HTMLTextAreaElement>('textarea'), '  hello  ');
    expect(upserts().map((b) => [b.actionType, b.actionValue, b.label])).toEqual([['text', 'hello', 'Text']]);
    await close();
  });

  it('opening and closing an existing button writes nothing', async () => {
    await open([stored({})]);
    expect($('[data-testid="button-editor"]')?.getAttribute('data-action')).toBe('hotkey');
    await wait(1000);
    await close();
    expect(upserts()).toEqual([]);
  });

  it('quick typing writes once after the pause, with the full text', async () => {
    await open([stored({})]);
    for (const text of ['P', 'Pa', 'Pas', 'Past', 'Paste']) {
      await type($<HTMLInputElement>('[data-testid="label-field"]'), text);
      await wait(100);
    }
    expect(upserts()).toEqual([]);
    expect(store.state.buttonsByPage.p1[0].label).toBe('Paste');
    await wait(300);
    expect(upserts().map((b) => b.label)).toEqual(['Paste']);
    await close();
    expect(upserts()).toHaveLength(1);
  });

  it('closing the editor writes the change still waiting', async () => {
    await open([stored({})]);
    await type($<HTMLInputElement>('[data-testid="label-field"]'), 'Paste');
    await wait(100);
    await close();
    expect(upserts().map((b) => b.label)).toEqual(['Paste']);
    await wait(1000);
    expect(upserts()).toHaveLength(1);
  });

  it('a label of spaces is stored as the default label', async () => {
    await open([stored({})]);
    await type($<HTMLInputElement>('[data-testid="label-field"]'), '   ');
    await wait(400);
    expect(upserts().map((b) => b.label)).toEqual(['Hotkey']);
    await close();
  });

  it('"Change action" keeps the id and takes the new action defaults with the sub-label emptied', async () => {
    await open([stored({ subLabel: 'sub' })]);
    await click($('[data-testid="change-action"]'));
    await click($('[data-action="media:playback"]'));
    await wait(400);
    expect(upserts().map((b) => [b.id, b.actionType, b.actionValue, b.label, b.subLabel])).toEqual([
      ['b1', 'media', 'play', 'Play / Pause', undefined],
    ]);
    await close();
  });

  it('a button nothing resolves opens an editor that only says so', async () => {
    await open([stored({ actionType: 'com.example.gone:run', actionValue: '' })]);
    expect($('[data-testid="button-editor"]')?.children.length).toBe(0);
    expect($('[data-testid="button-editor"]')?.textContent).toBe(
      'This action is set up outside the desktop and has no editor here.',
    );
    expect($('[data-testid="change-action"]')).toBeNull();
    await close();
  });

  // A phone edits the layout while the editor is open on that button: the editor shows the phone's
  // version, and no write is ever made from the copy the user saw before it.
  it('a change made elsewhere replaces the open copy and is never written over', async () => {
    const phone = stored({ label: 'Phone', actionValue: 'ctrl+v' });
    let backend = [stored({})];
    bridge.on('list_buttons', () => backend);
    await open([stored({})]);
    const label = () => $<HTMLInputElement>('[data-testid="label-field"]')!;
    // Told at once (the reload after the back end's event): the editor follows, writing nothing.
    backend = [phone];
    await act(async () => store.setPageButtons('p1', [phone]));
    expect(label().value).toBe('Phone');
    await wait(400);
    expect(upserts()).toEqual([]);
    await type(label(), 'Mine');
    await wait(400);
    expect(upserts().map((b) => [b.label, b.actionValue])).toEqual([['Mine', 'ctrl+v']]);

    // Not told yet: the write that would replace the newer version is dropped and the lists reload.
    backend = [stored({ label: 'Later', actionValue: 'ctrl+x' })];
    await type(label(), 'Mine again');
    await wait(400);
    expect(upserts().map((b) => b.label)).toEqual(['Mine']);
    expect(label().value).toBe('Later');
    await close();
  });

  it('a failed save is shown as an error toast', async () => {
    failUpsert = true;
    await open([], 2);
    await click($('[data-action="media:brightness"]'));
    await act(async () => {});
    expect(toasts.shown).toEqual([{ tone: 'error', title: 'storage: disk full' }]);
    await close();
  });
});

describe('hotkey recorder', () => {
  const key = (type: string, init: KeyboardEventInit) =>
    new KeyboardEvent(type, { bubbles: true, cancelable: true, ...init });

  it('records key presses while focused and saves only a combination with a key', async () => {
    await open([stored({ actionValue: 'ctrl+c' })]);
    const box = $('[data-testid="hotkey-recorder"]')!;
    await act(async () => box.focus());
    expect(bridge.calls.filter((c) => c.cmd === 'set_recording_hotkey').map((c) => c.args.active)).toEqual([true]);
    await act(async () => box.dispatchEvent(key('keydown', { code: 'ControlLeft', key: 'Control', ctrlKey: true })));
    await act(async () =>
      box.dispatchEvent(key('keydown', { code: 'ShiftLeft', key: 'Shift', ctrlKey: true, shiftKey: true })),
    );
    await wait(400);
    expect(upserts()).toEqual([]);
    await act(async () => box.dispatchEvent(key('keydown', { code: 'KeyK', key: 'K', ctrlKey: true, shiftKey: true })));
    await act(async () => box.dispatchEvent(key('keyup', { code: 'KeyK', key: 'K' })));
    expect(document.activeElement).not.toBe(box);
    expect(bridge.calls.filter((c) => c.cmd === 'set_recording_hotkey').map((c) => c.args.active)).toEqual([
      true,
      false,
    ]);
    await wait(400);
    expect(upserts().map((b) => b.actionValue)).toEqual(['ctrl+shift+k']);
    await close();
  });

  it('goes on past the release of the key that brought the focus to it', async () => {
    await open([stored({ actionValue: 'ctrl+c' })]);
    const box = $('[data-testid="hotkey-recorder"]')!;
    await act(async () => box.focus());
    await act(async () => box.dispatchEvent(key('keyup', { code: 'Tab', key: 'Tab' })));
    expect(document.activeElement).toBe(box);
    await act(async () => box.dispatchEvent(key('keydown', { code: 'KeyK', key: 'k', ctrlKey: true })));
    await act(async () => box.dispatchEvent(key('keyup', { code: 'KeyK', key: 'k' })));
    expect(document.activeElement).not.toBe(box);
    await wait(400);
    expect(upserts().map((b) => b.actionValue)).toEqual(['ctrl+k']);
    await close();
  });

  it('Escape keeps the old value; a capture from the desktop sets the value and ends recording', async () => {
    await open([stored({ actionValue: 'ctrl+c' })]);
    const box = $('[data-testid="hotkey-recorder"]')!;
    await act(async () => box.focus());
    await act(async () => box.dispatchEvent(key('keydown', { code: 'Escape', key: 'Escape' })));
    await wait(400);
    expect(upserts()).toEqual([]);
    await act(async () => box.focus());
    await act(async () => bridge.fire('hotkey-system-capture', 'cmd+w'));
    expect(document.activeElement).not.toBe(box);
    await wait(400);
    expect(upserts().map((b) => b.actionValue)).toEqual(['cmd+w']);
    expect(bridge.calls.filter((c) => c.cmd === 'set_recording_hotkey').map((c) => c.args.active)).toEqual([
      true,
      false,
      true,
      false,
    ]);
    await close();
  });

  it('says while the desktop asks to allow the recording, and when it refuses or ends it', async () => {
    // The desktop's answer to each start, given by the test.
    const answers: Array<{ ok: () => void; no: (why: string) => void }> = [];
    bridge.on('set_recording_hotkey', ({ active }) =>
      active ? new Promise<void>((ok, no) => answers.push({ ok, no })) : null,
    );
    await open([stored({ actionValue: 'ctrl+c' })]);
    const box = $('[data-testid="hotkey-recorder"]')!;
    await act(async () => box.focus());
    await act(async () => bridge.fire('hotkey-capture-state', 'asking'));
    expect(box.textContent).toContain("Waiting for the desktop's permission");
    expect(box.textContent).not.toContain('Recording');
    await act(async () => answers[0].ok());
    expect(box.textContent).toContain('Recording');
    await act(async () => bridge.fire('hotkey-capture-state', 'lost'));
    expect(box.textContent).toContain('The desktop ended the recording');
    expect(box.textContent).not.toContain('Recording');
    await act(async () => box.blur());
    await act(async () => box.focus());
    await act(async () => bridge.fire('hotkey-capture-state', 'asking'));
    await act(async () => answers[1].no('keyboard capture failed: the desktop did not allow it'));
    expect(box.textContent).toContain('The desktop did not allow recording');
    await act(async () => box.blur());
    // A new recording starts afresh.
    await act(async () => box.focus());
    expect(box.textContent).toContain('Recording');
    await close();
  });

  it('keeps key presses from the rest of the page and never ends on modifiers alone', async () => {
    const seen: string[] = [];
    const grid = (e: KeyboardEvent) => seen.push(e.key);
    window.addEventListener('keydown', grid);
    document.addEventListener('keydown', grid, true);
    await open([stored({ actionValue: 'ctrl+c' })]);
    const box = $('[data-testid="hotkey-recorder"]')!;
    await act(async () => box.focus());
    await act(async () => box.dispatchEvent(key('keydown', { code: 'Backspace', key: 'Backspace' })));
    await act(async () => box.dispatchEvent(key('keydown', { code: 'ControlLeft', key: 'Control', ctrlKey: true })));
    expect(box.textContent).toContain('Ctrl');
    await act(async () => box.dispatchEvent(key('keyup', { code: 'ControlLeft', key: 'Control' })));
    expect(document.activeElement).not.toBe(box);
    expect(seen).toEqual([]);
    expect(box.textContent).toContain('C');
    await wait(400);
    // Backspace was recorded, then the lone Ctrl put the previous value back: "ctrl" is never stored.
    expect(
      upserts()
        .map((b) => b.actionValue)
        .filter((v) => v !== 'ctrl+c'),
    ).toEqual([]);
    window.removeEventListener('keydown', grid);
    document.removeEventListener('keydown', grid, true);
    await close();
  });
});

describe('built-in editors', () => {
  it('looks a typed address up once, 600 ms after the last key, and takes its title and icon', async () => {
    bridge.on('fetch_page_metadata', ({ url }) => ({ title: `  Title of ${url}  `, icon: null }));
    await open([], 4);
    await click($('[data-action="url"]'));
    const field = () => $<HTMLInputElement>('[data-key="url"]');
    expect(field()!.value).toBe('https://');
    for (const text of ['https://e', 'https://ex', 'https://example.org']) {
      await type(field(), text);
      await wait(300);
    }
    expect(bridge.count('fetch_page_metadata')).toBe(0);
    await wait(300);
    expect(bridge.calls.filter((c) => c.cmd === 'fetch_page_metadata').map((c) => c.args.url)).toEqual([
      'https://example.org/',
    ]);
    await wait(400);
    expect(upserts().at(-1)).toMatchObject({
      actionType: 'url',
      actionValue: 'https://example.org',
      label: 'Title of https://example.org/',
    });
    await close();
  });

  it('a stored address is looked up for the preview only; a changed one whose lookup fails takes the bare host name', async () => {
    bridge.on('fetch_page_metadata', () => Promise.reject('network down'));
    await open([stored({ actionType: 'url', actionValue: 'www.example.net/a', label: 'Docs' })]);
    await wait(700);
    expect(bridge.count('fetch_page_metadata')).toBe(1);
    await wait(400);
    expect(upserts()).toEqual([]);
    expect(store.state.buttonsByPage.p1[0].label).toBe('Docs');
    await type($<HTMLInputElement>('[data-key="url"]'), 'www.example.net/b');
    await wait(700);
    await wait(400);
    expect(
      upserts()
        .map((b) => [b.label, b.actionValue])
        .at(-1),
    ).toEqual(['example.net', 'www.example.net/b']);
    await close();
  });

  it('text that is no web address says so under its field, and the button keeps the last address', async () => {
    bridge.on('fetch_page_metadata', () => ({ title: 'Docs', icon: null }));
    await open([stored({ actionType: 'url', actionValue: 'https://example.org', label: 'Docs' })]);
    const field = () => $<HTMLInputElement>('[data-key="url"]')!;
    const message = () => $('[data-error-for="url"]')?.textContent ?? null;
    const shown = () => [field().value, message(), field().getAttribute('aria-invalid')];
    expect(shown()).toEqual(['https://example.org', null, null]);
    await type(field(), 'https://');
    expect(shown()).toEqual(['https://', null, null]);
    await type(field(), 'not');
    await wait(700);
    expect(shown()).toEqual(['not', null, null]);
    await type(field(), 'not a url');
    await wait(700);
    expect(shown()).toEqual([
      'not a url',
      'This is not a web address: the button keeps the last one that was.',
      'true',
    ]);
    expect(upserts().at(-1)?.actionValue).toBe('not');
    await type(field(), 'https://example.org/b');
    expect(shown()).toEqual(['https://example.org/b', null, null]);
    await close();
  });

  it('a chosen file names the button and takes the icon of its type', async () => {
    bridge.on('plugin:dialog|open', () => '/home/u/docs/Report.PDF');
    await open([], 5);
    await click($('[data-action="openFile"]'));
    await click($('.picker-button'));
    await wait(400);
    expect(upserts().at(-1)).toMatchObject({
      actionType: 'openPath',
      actionValue: '/home/u/docs/Report.PDF',
      label: 'Report.PDF',
      icon: 'phosphor:FilePdf',
    });
    await close();
  });

  it('a shortcut button, not offered on this desktop, still opens; a picked shortcut names it and takes its colour', async () => {
    store.set({
      shortcuts: [
        { name: 'Morning', color: 'orange' },
        { name: 'Night', color: null },
      ],
    });
    await open([], 5);
    expect($('[data-action="shortcut"]')).toBeNull();
    expect($('[data-action="hotkey"]')).not.toBeNull();
    await close();
    await open([stored({ actionType: 'shortcut', actionValue: '', label: 'Shortcut', icon: 'shortcut:' })]);
    const select = $<HTMLSelectElement>('select')!;
    expect([...select.options].map((o) => o.value)).toEqual(['', 'Morning', 'Night']);
    await act(async () => {
      select.value = 'Morning';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await wait(400);
    expect(upserts().at(-1)).toMatchObject({
      actionType: 'shortcut',
      actionValue: 'Morning',
      label: 'Morning',
      icon: 'shortcut:orange',
    });
    await close();
  });
});

describe('editor context', () => {
  it('offers the OBS status with scenes and audio inputs once connected, and nothing for unknown names', async () => {
    let connected = false;
    bridge
      .on('obs_status', () => ({ configured: true, connected }))
      .on('obs_list_scenes', () => ['Main', 'BRB'])
      .on('obs_list_audio_inputs', () => Promise.reject('obs: not connected'));
    const seen: unknown[] = [];
    addAction({
      id: 'com.example.probe:look',
      category: 'broadcast',
      label: 'Probe',
      description: 'Probe',
      pickerIcon: 'Eye',
      defaultIcon: 'phosphor:Eye',
      createDefault: () => 'x',
      isValid: () => true,
      Editor: ({ ctx }) => {
        seen.push({ obs: ctx.getCapability('obs'), other: ctx.getCapability('nope') });
        return null;
      },
    });
    await open([stored({ actionType: 'com.example.probe:look', actionValue: 'x' })]);
    await act(async () => {});
    expect(seen.at(-1)).toMatchObject({
      obs: { status: { connected: false }, scenes: null, audioInputs: null },
      other: null,
    });
    connected = true;
    await wait(5000);
    expect(seen.at(-1)).toMatchObject({
      obs: { status: { connected: true }, scenes: ['Main', 'BRB'], audioInputs: [] },
    });
    await close();
    removeAction('com.example.probe:look');
  });
});

describe('draft on the grid', () => {
  it('appends a new button, replaces a changed one and leaves the list alone when nothing visible changed', () => {
    const list = [stored({})];
    expect(applyDraft(list, stored({ id: 'b2', position: 1 })).map((b) => b.id)).toEqual(['b1', 'b2']);
    expect(applyDraft(list, stored({ label: 'New' }))[0].label).toBe('New');
    expect(applyDraft(list, stored({ subLabel: '', categoryKey: 'x' }))).toBe(list);
  });
});

describe('button meta sync', () => {
  // The back end keeps neither mark: a save would only push an unchanged layout to the phones.
  it('marks the UI copy of buttons whose category differs, once per change of the button count or the library, and saves nothing', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    store.setPageButtons('p1', [
      stored({}),
      stored({ id: 'b2', position: 1, actionType: 'text', actionValue: 'x', categoryKey: 'actions.categories.input' }),
    ]);
    const stop = startButtonMetaSync(store);
    await act(async () => {});
    const marks = () =>
      store.state.buttonsByPage.p1.map((b) => [b.id, b.categoryKey ?? null, b.missingPlugin ?? false]);
    expect(marks()).toEqual([
      ['b1', 'actions.categories.input', false],
      ['b2', 'actions.categories.input', false],
    ]);
    expect(console.info).toHaveBeenCalledWith('[recompute] updated 1 button(s) meta');
    const before = store.state.buttonsByPage.p1;
    store.setPageButtons('p1', [...store.state.buttonsByPage.p1]);
    await act(async () => {});
    expect(store.state.buttonsByPage.p1).toEqual(before);
    store.setPageButtons('p1', [
      ...store.state.buttonsByPage.p1,
      stored({ id: 'b3', position: 2, actionType: 'com.example.gone:run' }),
    ]);
    await act(async () => {});
    expect(marks()[2]).toEqual(['b3', null, true]);
    expect(upserts()).toHaveLength(0);
    stop();
  });

  // One change per button drew every grid again for each of them: a full layout took minutes.
  it('marks every button of a full layout in one change of the store', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    for (const page of ['p1', 'p2', 'p3'])
      store.setPageButtons(
        page,
        Array.from({ length: 64 }, (_, i) => stored({ id: `${page}-${i}`, pageId: page, position: i })),
      );
    let changes = 0;
    const unsubscribe = store.subscribe(() => void changes++);
    const stop = startButtonMetaSync(store);
    await act(async () => {});
    expect(changes).toBe(1);
    const all = Object.values(store.state.buttonsByPage).flat();
    expect(all).toHaveLength(192);
    expect(all.every((b) => b.categoryKey === 'actions.categories.input' && b.missingPlugin === false)).toBe(true);
    expect(console.info).toHaveBeenCalledWith('[recompute] updated 192 button(s) meta');
    stop();
    unsubscribe();
  });
});

// A slow back end: every write lands and is answered late, every listing is read when asked and
// answered later still, each after its own delay, so answers cross one another and the reload after
// one write can bring back a copy older than the next write.
describe('saves on a slow back end', () => {
  type Delays = { write: number[]; list: number[] };
  function slowBackend(delays: Delays) {
    const rows = new Map<string, ButtonDef>();
    let writing = 0;
    let overlapped = false;
    const asked = { write: 0, list: 0 };
    const after = <T>(ms: number, fn: () => T) => new Promise<T>((r) => setTimeout(() => r(fn()), ms));
    const pick = (k: keyof Delays) => delays[k][asked[k]++ % delays[k].length];
    bridge
      .on('upsert_button', ({ button }) => {
        overlapped ||= writing > 0;
        writing++;
        return after(pick('write'), () => {
          rows.set((button as ButtonDef).id, button as ButtonDef);
          writing--;
          return null;
        });
      })
      .on('list_buttons', () => {
        const snapshot = [...rows.values()];
        return after(pick('list'), () => snapshot);
      })
      .on('list_pages', () => [{ id: 'p1', name: '1', position: 0 }])
      .on('fetch_page_metadata', () => Promise.reject('offline'));
    return { rows, overlapped: () => overlapped };
  }

  // The shell as it runs: its reload on every "buttons-changed" is what brings the older copies.
  async function started() {
    bridge
      .on('pairing_status', () => null)
      .on('connected_devices', () => [])
      .on('get_grid_size', () => ({ cols: 3, rows: 2 }))
      .on('get_show_labels', () => false)
      .on('server_info', () => ({
        port: 1,
        addresses: [],
        hasPhysicalLan: true,
        bindError: null,
        discoveryError: null,
      }))
      .on('paired_devices', () => [])
      .on('list_shortcuts', () => [])
      .on('accessibility_status', () => true)
      .on('local_network_request', () => true);
    await act(async () => store.start());
  }

  // Keys `gaps` ms apart, some gaps long enough for a write to start between them.
  const slow = [120, 120, 450, 120, 700, 120, 120, 500];
  const quick = [60, 60, 60, 420, 60, 60, 900, 60];
  const crossing: Delays = {
    write: [700, 150, 1200, 300],
    list: [1100, 200, 1600, 50, 900],
  };
  const steady: Delays = { write: [500], list: [800] };
  const cases = [
    {
      action: 'url',
      field: '[data-key="url"]',
      words: 'https://example.com/a b',
      gaps: slow,
      delays: crossing,
    },
    {
      action: 'url',
      field: '[data-key="url"]',
      words: 'https://example.com/a b',
      gaps: quick,
      delays: steady,
    },
    {
      action: 'text',
      field: '[data-key="text"]',
      words: 'hello world again',
      gaps: quick,
      delays: crossing,
    },
    {
      action: 'text',
      field: '[data-key="text"]',
      words: 'hello world again',
      gaps: slow,
      delays: steady,
    },
  ];
  it.each(cases)(
    '$action typed with gaps $gaps.0 ms keeps every key in the field and stores the whole text',
    async ({ action, field, words, gaps, delays }) => {
      const be = slowBackend(delays);
      await started();
      await open([], 1);
      await click($(`[data-action="${action}"]`));
      const input = () => $<HTMLInputElement>(field)!;
      let typed = '';
      for (let i = 0; typed !== words; i++) {
        typed = words.slice(0, typed.length + 1);
        await type(input(), typed);
        await wait(gaps[i % gaps.length]);
        expect(input().value).toBe(typed);
      }
      // Left open until every answer is in, then closed: the field and the store both hold the text.
      await wait(5000);
      expect(input().value).toBe(words);
      await close();
      await wait(5000);
      const saved = [...be.rows.values()];
      expect(saved.map((b) => b.actionValue)).toEqual([words.trim()]);
      expect(store.state.buttonsByPage.p1?.map((b) => b.actionValue)).toEqual([words.trim()]);
      // One write at a time, each of a newer draft than the one before.
      expect(be.overlapped()).toBe(false);
      const values = upserts().map((b) => b.actionValue);
      values.forEach((v, i) => i > 0 && expect(v.length).toBeGreaterThanOrEqual(values[i - 1].length));
      expect(values.at(-1)).toBe(words.trim());
      store.stop();
    },
  );

  // Writes and listings answered 800 ms late: the reload after "AB" is answered once "ABC" was
  // written and "ABCD" drafted; the editor closes before the pause after "ABCDE" is over.
  it('a late reload of its own older copy neither resets the editor nor keeps the last write back', async () => {
    const be = slowBackend({ write: [800], list: [800] });
    be.rows.set('b1', stored({ label: 'A' }));
    await started();
    await open([stored({ label: 'A' })]);
    const label = () => $<HTMLInputElement>('[data-testid="label-field"]')!;
    await act(async () => label().focus());
    const shown: string[] = [];
    for (const [text, pause] of [
      ['AB', 600],
      ['ABC', 500],
      ['ABCD', 2500],
      ['ABCDE', 100],
    ] as const) {
      await type(label(), text);
      for (let t = 0; t < pause; t += 50) {
        await wait(50);
        shown.push(label().value);
      }
      expect(shown.every((v, i) => i === 0 || v.length >= shown[i - 1].length)).toBe(true);
      expect(label().value).toBe(text);
    }
    await close();
    await wait(5000);
    expect(be.rows.get('b1')?.label).toBe('ABCDE');
    expect(
      upserts()
        .map((b) => b.label)
        .at(-1),
    ).toBe('ABCDE');
    store.stop();
  });
});
