// Colour theme: the stored choice (light, dark, system), the effective theme on the root element,
// and keeping every window of the program on the same choice through "theme-changed".
import { emit, invoke, listen } from '../lib/bridge';
import { createListeners } from '../lib/listeners';

export type ThemeChoice = 'light' | 'dark' | 'system';
export type EffectiveTheme = 'light' | 'dark';

export const THEME_STORAGE_KEY = 'vorpane.theme';

export function readThemeChoice(value: unknown): ThemeChoice {
  return value === 'light' || value === 'dark' || value === 'system' ? value : 'system';
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function storedThemeChoice(): ThemeChoice {
  return readThemeChoice(storage()?.getItem(THEME_STORAGE_KEY));
}

function darkQuery(): MediaQueryList | null {
  try {
    return typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;
  } catch {
    return null;
  }
}

const changes = createListeners<[EffectiveTheme]>();
let choice: ThemeChoice = 'system';
let effective: EffectiveTheme = 'light';

export function currentThemeChoice(): ThemeChoice {
  return choice;
}
export function effectiveTheme(): EffectiveTheme {
  return effective;
}
export const onThemeChange = changes.subscribe;

function paint(theme: EffectiveTheme): void {
  effective = theme;
  if (typeof document !== 'undefined') {
    document.documentElement.classList.toggle('dark', theme === 'dark');
    document.documentElement.style.colorScheme = theme;
  }
  changes.notify(theme);
}

// Effective theme of a choice: the colour-scheme query first, then the window's own theme.
export function applyThemeChoice(next: ThemeChoice): void {
  choice = next;
  if (next !== 'system') {
    paint(next);
    return;
  }
  paint(darkQuery()?.matches ? 'dark' : 'light');
  invoke<string>('plugin:window|theme').then(
    (answer) => {
      if (choice === 'system' && (answer === 'light' || answer === 'dark')) paint(answer);
    },
    () => {},
  );
}

export function setThemeChoice(next: ThemeChoice): void {
  storage()?.setItem(THEME_STORAGE_KEY, next);
  applyThemeChoice(next);
  emit('theme-changed', next).catch(() => {});
}

export function startTheme(): void {
  applyThemeChoice(storedThemeChoice());
  listen<unknown>('theme-changed', (payload) => {
    const next = readThemeChoice(payload);
    storage()?.setItem(THEME_STORAGE_KEY, next);
    applyThemeChoice(next);
  }).catch(() => {});
  const q = darkQuery();
  try {
    q?.addEventListener('change', () => {
      if (choice === 'system') applyThemeChoice('system');
    });
  } catch {
    // Older engines: no change notification.
  }
}
