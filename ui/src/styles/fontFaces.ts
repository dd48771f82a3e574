// Plus Jakarta Sans is declared in the page's own style sheet and its Latin file is fetched beside
// the script (a preload in the page): a view's first layout then finds its text's face in, instead
// of setting it first in the system's fallback fonts, each looked up through fontconfig, and laying
// it out again once the face arrives. The Japanese face's sheets declare some six hundred subsets,
// which the engine takes longer to read than the whole script: a first view waits for them only
// when it shows Japanese; otherwise they load after it (Latin text never takes that face, and
// Korean takes the system's).
let latin: Promise<unknown> | null = null;
let japanese: Promise<unknown> | null = null;

const LATIN = "600 1em 'Plus Jakarta Sans'";

// A face that fails to load leaves the text in the next family: the view shows all the same.
export function fontFaces(): Promise<unknown> {
  latin ??= (document.fonts?.load(LATIN) ?? Promise.resolve()).catch(() => []);
  return latin;
}
// Whether every face this text would take is in already (no face of it still to load): the Latin
// face's two files, by the characters each covers.
export function latinFacesHold(text: string): boolean {
  try {
    return document.fonts?.check(LATIN, text) ?? false;
  } catch {
    return false;
  }
}
export function japaneseFaces(): Promise<unknown> {
  japanese ??= import('./japaneseFonts');
  return japanese;
}

// Kana, the CJK ideographs and half-width katakana: what PretendardJP sets before the system.
const JAPANESE = /[\u3040-\u30ff\u31f0-\u31ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff66-\uff9f]/;

export function showsJapanese(text: string, language: string): boolean {
  return language.startsWith('ja') || JAPANESE.test(text);
}
