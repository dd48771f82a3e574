// Key caps shown for the parts of a hotkey text ("ctrl+shift+k"), one cap per "+"-separated part,
// in the names the desktop itself uses: Windows and macOS their own, Linux desktops the words of
// their shortcut settings (Ctrl, Shift, Alt, Super).
export type KeyPlatform = 'windows' | 'mac' | 'linux';

export function isWindowsPlatform(platform: string, userAgent: string): boolean {
  const text = `${platform} ${userAgent}`.toLowerCase();
  return text.includes('win') && !text.includes('mac');
}

export function keyPlatform(platform: string, userAgent: string): KeyPlatform {
  if (isWindowsPlatform(platform, userAgent)) return 'windows';
  return `${platform} ${userAgent}`.toLowerCase().includes('mac') ? 'mac' : 'linux';
}

export function currentKeyPlatform(): KeyPlatform {
  return typeof navigator === 'undefined' ? 'linux' : keyPlatform(navigator.platform ?? '', navigator.userAgent ?? '');
}

const arrows: Record<string, string> = { up: '↑', down: '↓', left: '←', right: '→' };
const symbols: Record<string, string> = {
  shift: '⇧',
  enter: '⏎',
  escape: '⎋',
  backspace: '⌫',
  delete: '⌦',
  tab: '⇥',
  space: '␣',
  ...arrows,
};
const tables: Record<KeyPlatform, Record<string, string>> = {
  windows: { ...symbols, cmd: '⊞', ctrl: 'Ctrl', alt: 'Alt' },
  mac: { ...symbols, cmd: '⌘', ctrl: '⌃', alt: '⌥' },
  linux: {
    ...arrows,
    cmd: 'Super',
    ctrl: 'Ctrl',
    alt: 'Alt',
    shift: 'Shift',
    enter: 'Enter',
    escape: 'Esc',
    backspace: 'Backspace',
    delete: 'Delete',
    tab: 'Tab',
    space: 'Space',
  },
};

export function keySymbols(platform: KeyPlatform): Record<string, string> {
  return tables[platform];
}

export function keyCaps(combo: string, platform: KeyPlatform): string[] {
  const table = keySymbols(platform);
  return combo
    .split('+')
    .filter((p) => p !== '')
    .map((p) => table[p] ?? p.toUpperCase());
}

// A shortcut hint as the desktop writes it: "Ctrl+C" on Linux and Windows, "⌘C" on macOS.
export function shortcutHint(key: string, platform: KeyPlatform): string {
  return platform === 'mac' ? `⌘${key}` : `Ctrl+${key}`;
}
