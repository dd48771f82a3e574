// The UI's message catalogue (Korean, Japanese, English; English as fallback), lookup, language
// choice at load and its synchronisation with the back end's language.
import i18next, { type i18n as I18n } from 'i18next';
import { initReactI18next } from 'react-i18next';
import { en } from './en';
import { ja } from './ja';
import { ko } from './ko';
import { actionBundles, type TextTree } from './actionBundles';
import { invoke } from '../lib/bridge';

export const SUPPORTED_LANGUAGES = ['ko', 'ja', 'en'] as const;
export type Language = (typeof SUPPORTED_LANGUAGES)[number];
export const FALLBACK_LANGUAGE: Language = 'en';
export const LANGUAGE_NAMES: Record<Language, string> = { ko: '한국어', ja: '日本語', en: 'English' };

export function isSupportedLanguage(code: unknown): code is Language {
  return typeof code === 'string' && (SUPPORTED_LANGUAGES as readonly string[]).includes(code);
}

// The first preferred browser language whose primary subtag we have; else English.
export function pickInitialLanguage(preferred: readonly string[] | undefined, single?: string): Language {
  const list = preferred && preferred.length > 0 ? preferred : single ? [single] : [];
  for (const entry of list) {
    const primary = entry.toLowerCase().split(/[-_]/, 1)[0];
    if (isSupportedLanguage(primary)) return primary;
  }
  return FALLBACK_LANGUAGE;
}

export function deepMerge(target: TextTree, source: TextTree): TextTree {
  for (const [k, v] of Object.entries(source)) {
    const cur = target[k];
    if (typeof v === 'object' && v !== null && typeof cur === 'object' && cur !== null) deepMerge(cur, v);
    else target[k] = typeof v === 'object' && v !== null ? deepMerge({}, v) : v;
  }
  return target;
}

export function baseCatalogue(lang: Language): TextTree {
  const base = { en, ja, ko }[lang] as unknown as TextTree;
  return deepMerge(deepMerge({}, base), { actions: actionBundles(lang) });
}

let instance: I18n | null = null;

export function initTranslations(lang: Language): I18n {
  const inst = i18next.createInstance();
  inst.use(initReactI18next).init({
    lng: lang,
    fallbackLng: FALLBACK_LANGUAGE,
    supportedLngs: [...SUPPORTED_LANGUAGES],
    resources: Object.fromEntries(SUPPORTED_LANGUAGES.map((l) => [l, { translation: baseCatalogue(l) }])),
    interpolation: { escapeValue: false },
    // One namespace: a ":" in a text shown as its own key (an address, a page title) is no namespace.
    nsSeparator: false,
    returnNull: false,
    returnEmptyString: false,
    initAsync: false,
  });
  instance = inst;
  return inst;
}

export function i18n(): I18n {
  return instance ?? initTranslations(FALLBACK_LANGUAGE);
}

// Text of the current language, else English, else the caller's default, else the key itself.
export function t(key: string, values?: Record<string, unknown>, defaultText?: string): string {
  const opts: Record<string, unknown> = { ...(values ?? {}) };
  if (defaultText !== undefined) opts.defaultValue = defaultText;
  const text = i18n().t(key, opts) as unknown;
  return typeof text === 'string' && text !== '' ? text : (defaultText ?? key);
}

// Plug-ins add their texts at run time; existing keys are overwritten.
export function addBundle(lang: string, subtree: TextTree, at = ''): void {
  const ns = 'translation';
  const tree = at ? at.split('.').reduceRight<TextTree>((acc, part) => ({ [part]: acc }), subtree) : subtree;
  i18n().addResourceBundle(lang, ns, tree, true, true);
}

export function currentLanguage(): Language {
  const lang = i18n().language;
  return isSupportedLanguage(lang) ? lang : FALLBACK_LANGUAGE;
}

// The language to mark a text with: Korean where it has Hangul (the plug-in pages' own texts are
// Korean in every language, and a plug-in names itself in any), else the page's.
export function textLanguage(text: string | null | undefined): Language {
  return text && /\p{Script=Hangul}/u.test(text) ? 'ko' : currentLanguage();
}

async function switchTo(lang: Language): Promise<void> {
  await i18n().changeLanguage(lang);
  if (typeof document !== 'undefined') document.documentElement.lang = lang;
}

// After start-up: the back end's stored language wins; the back end is told the UI's language.
export async function syncLanguageWithBackend(): Promise<void> {
  let stored: unknown = null;
  try {
    stored = await invoke<string | null>('get_language');
  } catch {
    stored = null;
  }
  if (isSupportedLanguage(stored)) await switchTo(stored);
  try {
    await invoke('set_backend_language', { language: currentLanguage() });
  } catch {
    // The back end keeps its language; the UI keeps its own.
  }
}

export async function changeLanguage(lang: Language): Promise<void> {
  await switchTo(lang);
  // Failures leave the UI switched; the back end is told even when storing the choice failed.
  await invoke('set_language', { language: lang }).catch(() => {});
  await invoke('set_backend_language', { language: lang }).catch(() => {});
}

export type MarkupPart = { tag: 'brand' | 'em' | 'name' | null; text: string };

// Step texts wrap words in <brand>, <em> or <name>; everything else stays literal text.
export function parseMarkup(text: string): MarkupPart[] {
  const parts: MarkupPart[] = [];
  const re = /<(brand|em|name)>([\s\S]*?)<\/\1>/g;
  let last = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > last) parts.push({ tag: null, text: text.slice(last, m.index) });
    parts.push({ tag: m[1] as MarkupPart['tag'], text: m[2] });
    last = m.index + m[0].length;
  }
  if (last < text.length) parts.push({ tag: null, text: text.slice(last) });
  return parts;
}
