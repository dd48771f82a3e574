import { en } from '../../ui/src/i18n/en';
import { ja } from '../../ui/src/i18n/ja';
import { ko } from '../../ui/src/i18n/ko';
import {
  addBundle,
  baseCatalogue,
  changeLanguage,
  currentLanguage,
  initTranslations,
  parseMarkup,
  pickInitialLanguage,
  syncLanguageWithBackend,
  t,
} from '../../ui/src/i18n';
import { FakeBridge, flush } from './fakeBridge';

type Tree = { [k: string]: string | Tree };
function flatten(tree: Tree, prefix = ''): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === 'string') out[key] = v;
    else Object.assign(out, flatten(v, key));
  }
  return out;
}
const placeholders = (s: string) => [...s.matchAll(/{{(\w+)}}/g)].map((m) => m[1]).sort();
const tags = (s: string) => [...s.matchAll(/<(\w+)>/g)].map((m) => m[1]).sort();

describe('catalogue', () => {
  const langs = { en, ja, ko } as unknown as Record<string, Tree>;
  const base = flatten(langs.en);

  it('holds the base keys in every language with the same placeholders and tags', () => {
    // 205 base keys and this desktop's own: the locked keyring (6), its failure, key file and
    // forgotten password (4), the missing tray host (3), an update check under way, failed and
    // retried (3), an action without an editor, the pairing view's word of wrong PINs (3), the names
    // of the grid-size select and an empty cell, the window's minimise button, the button
    // editor's dialog and the count of further pairing requests (2 plural forms).
    expect(Object.keys(base).length).toBe(231);
    for (const lang of ['ja', 'ko']) {
      const other = flatten(langs[lang]);
      expect(Object.keys(other).sort()).toEqual(Object.keys(base).sort());
      for (const [k, v] of Object.entries(base)) {
        expect(other[k], `${lang} ${k}`).not.toBe('');
        expect(placeholders(other[k]), `${lang} ${k}`).toEqual(placeholders(v));
        expect(tags(other[k]), `${lang} ${k}`).toEqual(tags(v));
      }
    }
  });

  it('merges the built-in action bundles under actions.<module>', () => {
    const counts: Record<string, number> = {
      hotkey: 11,
      launch: 5,
      macro: 22,
      media: 23,
      openFile: 4,
      openFolder: 4,
      shortcut: 8,
      text: 4,
      // The five texts of the address action and the message for text that is no address.
      url: 6,
    };
    for (const lang of ['en', 'ja', 'ko'] as const) {
      const flat = flatten(baseCatalogue(lang) as Tree);
      for (const [mod, n] of Object.entries(counts))
        expect(Object.keys(flat).filter((k) => k.startsWith(`actions.${mod}.`)).length, `${lang} ${mod}`).toBe(n);
      // The base group "actions" survives the merge.
      expect(flat['actions.categories.broadcast']).toBe('OBS');
    }
  });
});

describe('lookup', () => {
  beforeEach(() => {
    initTranslations('ja');
  });

  it.each([
    ['a key of the current language', 'pageTabs.maxPagesReached', undefined, '最大8ページまで作成できます'],
    ['a key missing everywhere, no default', 'nope.missing', undefined, 'nope.missing'],
    ['a key missing everywhere, with default', 'settings.plugins.title', '플러그인', '플러그인'],
    ['an action bundle text', 'actions.media.mute.label', undefined, 'ミュート'],
  ])('%s', (_what, key, def, want) => {
    expect(t(key, undefined, def)).toBe(want);
  });

  it('falls back to English for a key the language lacks', () => {
    addBundle('en', { onlyEnglish: 'English only' }, 'test');
    expect(t('test.onlyEnglish')).toBe('English only');
  });

  it('fills placeholders without interpreting markup in values', () => {
    expect(t('pairRequest.toastBody', { deviceName: '<b>Pixel</b>' })).toBe(
      '<b>Pixel</b> がペアリングを要求しています。',
    );
  });

  it.each([
    ['en', 1, '1 step'],
    ['en', 3, '3 steps'],
    ['ja', 1, '1 ステップ'],
    ['ko', 1, '1단계'],
  ] as const)('plural of macro.stepCount in %s for %d', async (lang, count, want) => {
    initTranslations(lang);
    expect(t('actions.macro.stepCount', { count })).toBe(want);
  });

  it('plug-in bundles overwrite existing keys', () => {
    addBundle('ja', { label: 'A' }, 'actions.com.example');
    addBundle('ja', { label: 'B' }, 'actions.com.example');
    expect(t('actions.com.example.label')).toBe('B');
  });
});

describe('markup', () => {
  it('splits tagged words and keeps the rest literal', () => {
    expect(parseMarkup('Tap <brand>Scan QR</brand> in the app')).toEqual([
      { tag: null, text: 'Tap ' },
      { tag: 'brand', text: 'Scan QR' },
      { tag: null, text: ' in the app' },
    ]);
    expect(parseMarkup('a <b>b</b>')).toEqual([{ tag: null, text: 'a <b>b</b>' }]);
  });
});

describe('language choice', () => {
  it.each([
    [['ja-JP', 'en'], 'ja'],
    [['fr-FR'], 'en'],
    [['fr', 'KO_kr'], 'ko'],
    [[], 'en'],
    [['zh-Hant', 'en-GB'], 'en'],
  ] as const)('%j gives %s', (prefs, want) => {
    expect(pickInitialLanguage(prefs)).toBe(want);
  });

  it('uses the single language when the list is empty', () => {
    expect(pickInitialLanguage([], 'ko-KR')).toBe('ko');
  });

  it.each([
    ['stored language wins', 'ko', 'fr-FR', 'ko'],
    ['no stored language: the back end is told the UI language', null, 'ja-JP', 'ja'],
    ['unsupported stored text', 'de', 'ja-JP', 'ja'],
  ])('%s', async (_what, stored, browser, want) => {
    const b = new FakeBridge()
      .on('get_language', () => stored)
      .on('set_backend_language', () => null)
      .install();
    initTranslations(pickInitialLanguage([browser]));
    await syncLanguageWithBackend();
    expect(currentLanguage()).toBe(want);
    expect(b.calls.filter((c) => c.cmd === 'set_backend_language').map((c) => c.args.language)).toEqual([want]);
  });

  it('keeps the UI language when the back end fails', async () => {
    new FakeBridge().install();
    initTranslations('ja');
    await syncLanguageWithBackend();
    expect(currentLanguage()).toBe('ja');
  });

  it('a change switches at once, then stores and tells the back end', async () => {
    const b = new FakeBridge()
      .on('set_language', () => Promise.reject('storage: locked'))
      .on('set_backend_language', () => null)
      .install();
    initTranslations('en');
    await changeLanguage('ko');
    await flush();
    expect(currentLanguage()).toBe('ko');
    expect(b.calls.map((c) => [c.cmd, c.args.language])).toEqual([
      ['set_language', 'ko'],
      ['set_backend_language', 'ko'],
    ]);
  });
});
