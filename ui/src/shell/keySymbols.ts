// Key caps shown for the parts of a hotkey text ("ctrl+shift+k"), one cap per "+"-separated part.
export function isWindowsPlatform(platform: string, userAgent: string): boolean {
  const text = `${platform} ${userAgent}`.toLowerCase();
  return text.includes('win') && !text.includes('mac');
}

const common: Record<string, string> = {
  shift: '⇧', enter: '⏎', escape: '⎋', backspace: '⌫', delete: '⌦', tab: '⇥', space: '␣',
  up: '↑', down: '↓', left: '←', right: '→',
};
const windowsKeys: Record<string, string> = { cmd: '⊞', ctrl: 'Ctrl', alt: 'Alt' };
const otherKeys: Record<string, string> = { cmd: '⌘', ctrl: '⌃', alt: '⌥' };

export function keySymbols(windows: boolean): Record<string, string> {
  return { ...common, ...(windows ? windowsKeys : otherKeys) };
}

export function keyCaps(combo: string, windows: boolean): string[] {
  const table = keySymbols(windows);
  return combo.split('+').filter((p) => p !== '').map((p) => table[p] ?? p.toUpperCase());
}
