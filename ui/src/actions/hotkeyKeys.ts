// The hotkey recorder's vocabulary: the name of a physical key code, and the combination text a key
// press gives. Only names the hotkey action can press come out: function keys stop at f12 and the
// keypad gives the plain characters, because the desktop presses nothing else.
const punctuation: Record<string, string> = {
  Minus: '-',
  Equal: '=',
  BracketLeft: '[',
  BracketRight: ']',
  Backslash: '\\',
  Semicolon: ';',
  Quote: "'",
  Comma: ',',
  Period: '.',
  Slash: '/',
  Backquote: '`',
};
const named: Record<string, string> = {
  ArrowUp: 'up',
  ArrowDown: 'down',
  ArrowLeft: 'left',
  ArrowRight: 'right',
  Space: 'space',
  Enter: 'enter',
  Tab: 'tab',
  Backspace: 'backspace',
  Delete: 'delete',
  NumpadEnter: 'enter',
  NumpadSubtract: '-',
  NumpadMultiply: '*',
  NumpadDivide: '/',
  NumpadDecimal: '.',
  NumpadEqual: '=',
  NumpadComma: ',',
};
export const MODIFIERS = ['ctrl', 'alt', 'shift', 'cmd'] as const;
const modifierCodes = /^(Control|Shift|Alt|Meta|OS)(Left|Right)?$/;

export function keyName(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].toLowerCase();
  m = /^(?:Digit|Numpad)([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([0-9]+)$/.exec(code);
  if (m) return Number(m[1]) >= 1 && Number(m[1]) <= 12 ? code.toLowerCase() : null;
  return named[code] ?? punctuation[code] ?? null;
}

export type KeyPress = {
  code: string;
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
};

// The text a key-down gives: the held modifiers in fixed order, then the key's name. Null when the
// press is to be ignored (a key without a name).
export function comboFromPress(e: KeyPress): string | null {
  const parts: string[] = [];
  if (e.ctrlKey || e.key === 'Control') parts.push('ctrl');
  if (e.altKey || e.key === 'Alt') parts.push('alt');
  if (e.shiftKey || e.key === 'Shift') parts.push('shift');
  if (e.metaKey || e.key === 'Meta') parts.push('cmd');
  if (!modifierCodes.test(e.code) && !['Control', 'Alt', 'Shift', 'Meta'].includes(e.key)) {
    const name = keyName(e.code);
    if (name === null) return null;
    parts.push(name);
  }
  return parts.length > 0 ? parts.join('+') : null;
}

// A value the hotkey action can press: modifiers, then exactly one key that is not a modifier.
export function isPressableHotkey(value: string): boolean {
  const parts = value
    .trim()
    .split('+')
    .map((p) => p.trim())
    .filter((p) => p !== '');
  if (parts.length === 0) return false;
  const key = parts[parts.length - 1];
  if ((MODIFIERS as readonly string[]).includes(key)) return false;
  return parts.slice(0, -1).every((p) => (MODIFIERS as readonly string[]).includes(p));
}
