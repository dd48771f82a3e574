import {
  applyThemeChoice,
  readThemeChoice,
  setThemeChoice,
  startTheme,
  THEME_STORAGE_KEY,
  currentThemeChoice,
} from '../../ui/src/theme/theme';
import { themeTokens, tokenCss } from '../../ui/src/theme/tokens';
import { FakeBridge, flush } from './fakeBridge';

function fakeScheme(dark: boolean) {
  const listeners: Array<() => void> = [];
  const q = { matches: dark, addEventListener: (_: string, l: () => void) => listeners.push(l) };
  window.matchMedia = (() => q) as unknown as typeof window.matchMedia;
  return {
    set(d: boolean) {
      q.matches = d;
      listeners.forEach((l) => l());
    },
  };
}
const isDark = () => document.documentElement.classList.contains('dark');

describe('theme', () => {
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.className = '';
  });

  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', 'system'],
    ['blue', 'system'],
    [null, 'system'],
    [undefined, 'system'],
  ])('stored %s reads as %s', (stored, want) => expect(readThemeChoice(stored)).toBe(want));

  it('system follows the colour-scheme query, then the window theme answer', async () => {
    fakeScheme(false);
    new FakeBridge().on('plugin:window|theme', () => 'dark').install();
    applyThemeChoice('system');
    expect(isDark()).toBe(false);
    await flush();
    expect(isDark()).toBe(true);
  });

  it('a late window answer does not override an explicit choice', async () => {
    fakeScheme(false);
    let answer!: (v: string) => void;
    new FakeBridge().on('plugin:window|theme', () => new Promise((r) => (answer = r))).install();
    applyThemeChoice('system');
    applyThemeChoice('light');
    answer('dark');
    await flush();
    expect(isDark()).toBe(false);
  });

  it('a choice is stored, applied and told to every window', async () => {
    fakeScheme(false);
    const b = new FakeBridge().on('plugin:window|theme', () => 'light').install();
    setThemeChoice('dark');
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('dark');
    expect(isDark()).toBe(true);
    expect(b.emitted).toEqual([{ event: 'theme-changed', payload: 'dark' }]);
  });

  it('theme-changed from another window is stored and applied; an unknown payload means system', async () => {
    const scheme = fakeScheme(false);
    const b = new FakeBridge().on('plugin:window|theme', () => 'unknown').install();
    startTheme();
    b.fire('theme-changed', 'dark');
    expect(isDark()).toBe(true);
    b.fire('theme-changed', 'purple');
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('system');
    expect(currentThemeChoice()).toBe('system');
    expect(isDark()).toBe(false);
    scheme.set(true);
    expect(isDark()).toBe(true);
  });

  it('writes both token sets into the style sheet', () => {
    const css = tokenCss();
    expect(css).toContain(`--brand: ${themeTokens.light.brand};`);
    expect(css).toMatch(/:root\.dark \{[^}]*--background: 0 0% 12%;/);
    expect(Object.keys(themeTokens.dark)).toEqual(Object.keys(themeTokens.light));
  });
});
