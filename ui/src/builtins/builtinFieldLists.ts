// The built-in actions written as field lists: hotkey, application and Apple Shortcut. Each keeps
// its value in one state entry, drawn by one of the widgets only built-in actions may use.
import { adaptFieldListPlugin, type FieldListDefinition } from '../plugins/forms';
import type { PluginHost } from '../plugins/host';
import { currentKeyPlatform } from '../shell/keySymbols';
import { isPressableHotkey } from '../actions/hotkeyKeys';
import type { ActionDefinition } from '../actions/library';

type State = Record<string, unknown>;
const glyph = (name: string) => ({ kind: 'phosphor', name });
const entry = (s: State, key: string) => (typeof s[key] === 'string' ? (s[key] as string) : '');

// One text value held under `key` and drawn by the host-only widget `kind`.
function single(key: string, kind: string, label: string, placeholder: string, isValid: (v: string) => boolean) {
  return {
    parse: (text: string): State => ({ [key]: text }),
    serialize: (s: State) => entry(s, key),
    createDefault: (): State => ({ [key]: '' }),
    isValid: (s: State) => isValid(entry(s, key)),
    schema: () => [{ kind, key, label, placeholder }],
  };
}

const notEmpty = (v: string) => v.trim() !== '';
// The ⌘ key is the Mac's: elsewhere a hotkey is drawn as a keyboard.
const HOTKEY_GLYPH = currentKeyPlatform() === 'mac' ? 'Command' : 'Keyboard';

export const HOTKEY: FieldListDefinition = {
  id: 'hotkey',
  wireType: 'hotkey',
  category: 'input',
  order: 10,
  label: 'actions.hotkey.label',
  description: 'actions.hotkey.description',
  pickerIcon: glyph(HOTKEY_GLYPH),
  defaultIcon: glyph(HOTKEY_GLYPH),
  defaultLabel: 'actions.hotkey.defaultLabel',
  iconEditable: true,
  ...single('combo', 'hotkeyRecorder', 'actions.hotkey.label', 'actions.hotkey.empty', isPressableHotkey),
  onMount: (_s: State, host: PluginHost) => void host.setNaturalIcon(glyph(HOTKEY_GLYPH)),
};

export const LAUNCH: FieldListDefinition = {
  id: 'launch',
  wireType: 'launch',
  category: 'system',
  order: 30,
  label: 'actions.launch.label',
  description: 'actions.launch.description',
  pickerIcon: glyph('SquaresFour'),
  defaultIcon: glyph('SquaresFour'),
  defaultLabel: 'actions.launch.defaultLabel',
  iconEditable: true,
  ...single('path', 'appPicker', 'actions.launch.pickerRow', 'actions.launch.pickerPlaceholder', notEmpty),
};

export const SHORTCUT: FieldListDefinition = {
  id: 'shortcut',
  wireType: 'shortcut',
  category: 'automation',
  order: 60,
  label: 'actions.shortcut.label',
  description: 'actions.shortcut.description',
  pickerIcon: glyph('Stack'),
  defaultIcon: { kind: 'shortcut' },
  defaultLabel: 'actions.shortcut.defaultLabel',
  iconEditable: true,
  ...single('name', 'shortcutPicker', 'actions.shortcut.pickerRow', 'actions.shortcut.pickerPlaceholder', notEmpty),
};

export function fieldListBuiltIns() {
  const adapt = (d: FieldListDefinition): ActionDefinition => adaptFieldListPlugin(d, null, d.id, true);
  // Apple Shortcuts run only on macOS: stored buttons still open, the picker offers it nowhere else.
  return {
    hotkey: adapt(HOTKEY),
    launch: adapt(LAUNCH),
    shortcut: { ...adapt(SHORTCUT), offered: currentKeyPlatform() === 'mac' },
  };
}
