import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  addAction,
  addCategory,
  computeButtonMeta,
  libraryVersion,
  listActions,
  recomputeAllButtonMeta,
  removeAction,
  resetLibrary,
  resolveActionId,
  subscribeLibrary,
  type ActionDefinition,
} from '../../ui/src/actions/library';
import { BUILTIN_CATEGORIES, builtInDefinitions, registerBuiltIns } from '../../ui/src/builtins/builtins';
import { comboFromPress, isPressableHotkey, keyName, type KeyPress } from '../../ui/src/actions/hotkeyKeys';
import { fileIconName, isAddress, lastSegment, MEDIA_ENTRIES, mediaSubOf } from '../../ui/src/actions/values';
import { pickerSections } from '../../ui/src/buttonEditor/ActionPicker';
import type { ButtonDef } from '../../ui/src/lib/types';

const stub = (over: Partial<ActionDefinition>): ActionDefinition => ({
  id: 'x',
  category: 'input',
  label: 'l',
  description: 'd',
  pickerIcon: 'Question',
  defaultIcon: 'phosphor:Question',
  createDefault: () => '',
  isValid: () => true,
  Editor: () => null,
  ...over,
});
const button = (actionType: string, actionValue: string, over: Partial<ButtonDef> = {}): ButtonDef => ({
  id: `${actionType}-${actionValue}`,
  pageId: 'p',
  position: 0,
  label: 'L',
  icon: null,
  actionType,
  actionValue,
  showLabel: false,
  ...over,
});

function withBuiltIns() {
  resetLibrary();
  for (const c of BUILTIN_CATEGORIES) addCategory(c);
  for (const d of builtInDefinitions()) addAction(d);
}

describe('action library', () => {
  beforeEach(resetLibrary);

  it('sorts by order, absent last, ties in registration order; replacing keeps the place, re-adding moves it last', () => {
    addCategory({ id: 'input', label: 'actions.categories.input', icon: 'Keyboard' });
    addAction(stub({ id: 'a' }));
    addAction(stub({ id: 'b', order: 5 }));
    addAction(stub({ id: 'c' }));
    addAction(stub({ id: 'd', order: 5 }));
    expect(listActions().map((d) => d.id)).toEqual(['b', 'd', 'a', 'c']);
    addAction(stub({ id: 'a', label: 'again' }));
    expect(listActions().map((d) => d.id)).toEqual(['b', 'd', 'a', 'c']);
    expect(removeAction('a')).toBe(true);
    expect(removeAction('a')).toBe(false);
    addAction(stub({ id: 'a' }));
    expect(listActions().map((d) => d.id)).toEqual(['b', 'd', 'c', 'a']);
  });

  it('raises the version on every change and keeps notifying past a throwing subscriber', () => {
    const seen: number[] = [];
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const un1 = subscribeLibrary(() => {
      throw new Error('boom');
    });
    const un2 = subscribeLibrary(() => seen.push(libraryVersion()));
    const v0 = libraryVersion();
    addAction(stub({ id: 'a' }));
    removeAction('a');
    expect(seen).toEqual([v0 + 1, v0 + 2]);
    expect(err).toHaveBeenCalledWith('[registry] subscriber threw:', expect.any(Error));
    un1();
    un2();
    err.mockRestore();
  });

  it.each([
    ['media', 'mute', 'media:audio'],
    ['media', ' prev ', 'media:playback'],
    ['media', 'brightness_down', 'media:brightness'],
    ['media', 'louder', undefined],
    ['openPath', '/home/u/report.pdf', 'openFile'],
    ['openPath', '/home/u/my.project', 'openFile'],
    ['openPath', '/home/u/.config', 'openFolder'],
    ['openPath', '/home/u/Music/', 'openFolder'],
    ['openPath', '/home/u/Project.Files/', 'openFolder'],
    ['hotkey', 'ctrl+k', 'hotkey'],
    ['shell', 'ls', undefined],
    ['com.example.x:run', '', undefined],
  ])('resolves %s %j to %s', (type, value, id) => {
    withBuiltIns();
    expect(resolveActionId(type, value)).toBe(id);
  });

  it.each([
    ['url', 'https://a.b', 'actions.categories.system', false],
    ['shortcut', 'Morning', 'actions.categories.automation', false],
    ['com.vorpane.obs:scene', '', 'actions.categories.broadcast', false],
    ['com.vorpane.discord:mute', '', 'actions.categories.discord', false],
    ['com.example.x:run', '', null, true],
    ['shell', 'ls', 'actions.categories.system', false],
    ['media', 'louder', 'actions.categories.media', false],
  ])('gives %s the category %s (missing %s)', (type, value, categoryKey, missingPlugin) => {
    withBuiltIns();
    expect(computeButtonMeta(button(type, value))).toEqual({ categoryKey, missingPlugin });
  });

  it('saves only buttons whose meta changed, and goes on past a failed save', async () => {
    withBuiltIns();
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const saved: ButtonDef[] = [];
    const list = [
      button('url', 'https://a.b', { categoryKey: 'actions.categories.system' }),
      button('text', 'hi', { id: 'fails' }),
      button('com.example.x:run', '', { categoryKey: null, missingPlugin: true }),
      button('hotkey', 'ctrl+k'),
    ];
    const n = await recomputeAllButtonMeta(list, async (b) => {
      if (b.id === 'fails') throw new Error('disk full');
      saved.push(b);
    });
    expect(n).toBe(1);
    expect(saved.map((b) => [b.id, b.categoryKey, b.missingPlugin])).toEqual([
      ['hotkey-ctrl+k', 'actions.categories.input', false],
    ]);
    expect(err).toHaveBeenCalledWith('[recompute] failed for fails:', expect.any(Error));
    err.mockRestore();
  });

  it('offers only categories that have actions, in library order', () => {
    withBuiltIns();
    expect(pickerSections().map((s) => [s.id, s.actions.map((a) => a.id)])).toEqual([
      ['input', ['hotkey', 'text']],
      ['system', ['launch', 'openFile', 'openFolder', 'url']],
      ['media', ['media:playback', 'media:audio', 'media:brightness']],
      // Apple Shortcuts are not offered on a Linux desktop, which leaves automation without actions.
    ]);
    resetLibrary();
    expect(pickerSections()).toEqual([]);
  });

  it('registers the built-ins once', () => {
    registerBuiltIns();
    registerBuiltIns();
    expect(listActions()).toHaveLength(10);
  });
});

describe('built-in values', () => {
  const press = (code: string, key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
    code,
    key,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    metaKey: false,
    ...mods,
  });

  it.each([
    [press('KeyK', 'K', { ctrlKey: true, shiftKey: true }), 'ctrl+shift+k'],
    [press('KeyA', 'a', { metaKey: true, altKey: true }), 'alt+cmd+a'],
    [press('ControlLeft', 'Control', { ctrlKey: true }), 'ctrl'],
    [press('ShiftRight', 'Shift', { ctrlKey: true, shiftKey: true }), 'ctrl+shift'],
    [press('F5', 'F5'), 'f5'],
    [press('F13', 'F13'), null],
    [press('MediaPlayPause', 'MediaPlayPause', { ctrlKey: true }), null],
    [press('Numpad7', '7'), '7'],
    [press('NumpadEnter', 'Enter'), 'enter'],
    [press('NumpadAdd', '+', { ctrlKey: true }), null],
    [press('Backquote', '`'), '`'],
    [press('ArrowLeft', 'ArrowLeft', { altKey: true }), 'alt+left'],
  ])('a key press gives %j', (e, combo) => {
    expect(comboFromPress(e)).toBe(combo);
  });

  it('names every recorded key with a name the hotkey action presses', () => {
    const pressable =
      /^([a-z0-9]|f([1-9]|1[0-2])|up|down|left|right|space|enter|tab|backspace|delete|[-=[\]\\;',./`*])$/;
    const codes = [
      'KeyZ',
      'Digit0',
      'Numpad5',
      'F1',
      'F12',
      'F24',
      'Minus',
      'Quote',
      'Slash',
      'NumpadMultiply',
      'Escape',
      'PageUp',
      'IntlBackslash',
    ];
    for (const c of codes) {
      const n = keyName(c);
      if (n !== null) expect(n, c).toMatch(pressable);
    }
    expect(keyName('F24')).toBeNull();
  });

  it.each([
    ['ctrl+k', true],
    [' ctrl+k ', true],
    ['k', true],
    ['ctrl+shift', false],
    ['ctrl', false],
    ['', false],
    ['ctrl+k+j', false],
  ])('hotkey value %j is saveable: %s', (v, ok) => {
    expect(isPressableHotkey(v)).toBe(ok);
  });

  it.each([
    ['intranet', true],
    ['example.com/path?q=1', true],
    ['HTTP://example.com', true],
    ['localhost:8080', true],
    ['', false],
    ['   ', false],
    ['https://', false],
    ['http://exa mple.com', false],
  ])('address %j passes the test: %s', (v, ok) => {
    expect(isAddress(v)).toBe(ok);
  });

  it.each([
    ['/home/u/a.PDF', 'FilePdf'],
    ['C:\\docs\\notes.md', 'FileMd'],
    ['/x/archive.tar.gz', 'FileArchive'],
    ['/x/.bashrc', 'File'],
    ['/x/Makefile', 'File'],
    ['/x/run.sh', 'FileCode'],
    ['/x/a.unknown', 'File'],
  ])('file %s gets the icon %s', (path, icon) => {
    expect(fileIconName(path)).toBe(icon);
  });

  it('takes the last segment at either separator, without trailing ones', () => {
    expect(lastSegment('/home/u/Music/')).toBe('Music');
    expect(lastSegment('C:\\Users\\u\\Desktop\\\\')).toBe('Desktop');
  });

  it('shows an unknown media value as the entry default', () => {
    const audio = MEDIA_ENTRIES.find((e) => e.id === 'media:audio')!;
    expect(mediaSubOf(audio, 'mute')).toMatchObject({
      value: 'mute',
      icon: 'SpeakerX',
      label: 'actions.media.mute.label',
    });
    expect(mediaSubOf(audio, 'play').value).toBe('volume_up');
  });
});

describe('grid categories', () => {
  it('a plug-in action added to the library gets its category on the grid', async () => {
    const { registryCategory } = await import('../../ui/src/actions/registry');
    resetLibrary();
    expect(registryCategory('com.example.timer:start')).toBeNull();
    addAction(stub({ id: 'com.example.timer:start', category: 'automation' }));
    expect(registryCategory('com.example.timer:start')).toBe('automation');
    expect(registryCategory('hotkey')).toBe('input');
    removeAction('com.example.timer:start');
    expect(registryCategory('com.example.timer:start')).toBeNull();
  });
});
