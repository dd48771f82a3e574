// The hotkey, application and Apple Shortcut actions written as field lists: their values go
// through parse/serialize unchanged, opening their editors writes nothing, and their host-only
// widgets still set the value, the label and the icon.
import { beforeEach, describe, expect, it } from 'vitest';
import { act } from '../../ui/node_modules/react';
import { initTranslations } from '../../ui/src/i18n';
import { builtInDefinitions } from '../../ui/src/builtins/builtins';
import { HOTKEY, LAUNCH, SHORTCUT } from '../../ui/src/builtins/builtinFieldLists';
import { resetAppsForTests } from '../../ui/src/plugins/builtinWidgets';
import { FakeBridge } from './fakeBridge';
import { editorFixture } from './editorFixture';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initTranslations('en');
const tick = () => new Promise((r) => setTimeout(r, 0));

describe('field-list built-ins: values', () => {
  it.each([
    ['hotkey', HOTKEY, ['', 'ctrl+c', 'ctrl+alt+shift+cmd+f12', 'shift+plus', ' ctrl+k ']],
    [
      'launch',
      LAUNCH,
      ['', '/usr/share/applications/org.gnome.Calculator.desktop', '/opt/My App/run me', 'C:\\Apps\\x.exe'],
    ],
    ['shortcut', SHORTCUT, ['', 'Morning', 'Café ☕ routine', '  spaced  ']],
  ])('%s stores every value exactly as it was read', (_id, def, values) => {
    for (const v of values) expect(def.serialize(def.parse(v))).toBe(v);
    expect(def.serialize(def.createDefault())).toBe('');
  });

  it('validity and defaults are those the button editor saves by', () => {
    const d = (id: string) => builtInDefinitions().find((x) => x.id === id)!;
    expect(
      ['hotkey', 'launch', 'shortcut'].map((id) => [d(id).createDefault(), d(id).defaultIcon, d(id).pickerIcon]),
    ).toEqual([
      ['', 'phosphor:Keyboard', 'Keyboard'],
      ['', 'phosphor:SquaresFour', 'SquaresFour'],
      ['', 'shortcut:', 'Stack'],
    ]);
    expect(['ctrl', 'ctrl+k', '', 'k'].map((v) => d('hotkey').isValid(v))).toEqual([false, true, false, true]);
    expect(['', '  ', '/x'].map((v) => d('launch').isValid(v))).toEqual([false, false, true]);
    expect(d('shortcut').offered).toBe(false);
  });
});

describe('field-list built-ins: editors', () => {
  let caps: Record<string, unknown> = {};
  const f = editorFixture(() => caps);
  beforeEach(() => {
    caps = {};
    resetAppsForTests();
  });
  const defs = builtInDefinitions();
  const draw = (id: string, value: string) =>
    f.draw(
      defs.find((d) => d.id === id)!,
      value,
    );

  it.each([
    ['hotkey', 'ctrl+shift+k', [['natural', 'phosphor:Keyboard']]],
    ['launch', '/usr/share/applications/calc.desktop', []],
    ['shortcut', 'Morning', []],
  ])('opening %s with a stored value writes nothing', async (id, value, icon) => {
    new FakeBridge()
      .on('list_installed_apps', () => [{ name: 'Calculator', path: '/usr/share/applications/calc.desktop' }])
      .on('extract_app_icon_paths', () => [null])
      .install();
    caps = { shortcuts: { shortcuts: [{ name: 'Morning', color: 'orange' }], error: null } };
    await draw(id, value);
    // The button editor draws again with the same value: still nothing is written.
    await draw(id, value);
    expect([f.changes, f.labels, f.icons]).toEqual([[], [], icon]);
  });

  it('the key recorder shows the stored combination as key caps and the placeholder when empty', async () => {
    new FakeBridge().install();
    await draw('hotkey', 'ctrl+k');
    expect([...f.host.querySelectorAll('.key-cap')].map((k) => k.textContent)).toEqual(['Ctrl', 'K']);
    await draw('hotkey', '');
    expect(f.host.querySelector('.hotkey-empty')?.textContent?.trim()).toBe('Enter keys');
  });

  it('the application picker names the stored app from the list; a pick sets path, label and icon', async () => {
    new FakeBridge()
      .on('list_installed_apps', () => [
        { name: 'Calculator', path: '/a/calc.desktop' },
        { name: 'Files', path: '/a/files.desktop' },
      ])
      .on('extract_app_icon_paths', () => ['/cache/calc.png', null])
      .on('extract_app_icon', () => Promise.reject('no icon'))
      .install();
    await draw('launch', '/a/calc.desktop');
    const button = f.host.querySelector('[data-testid="app-picker"]') as HTMLButtonElement;
    expect([button.textContent, button.querySelector('img')?.getAttribute('src')]).toEqual([
      'Calculator',
      'asset://localhost/%2Fcache%2Fcalc.png',
    ]);
    await act(async () => button.click());
    const row = [...document.querySelectorAll('.app-row')].find((r) => r.textContent === 'Files') as HTMLButtonElement;
    await act(async () => {
      row.click();
      await tick();
    });
    expect([f.changes, f.labels, f.icons]).toEqual([['/a/files.desktop'], ['Files'], []]);
  });
});
