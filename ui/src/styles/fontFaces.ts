// The fonts' style sheets load beside the script instead of before it, and a view waits for the
// ones its text needs, so that no text is laid out before its font is declared. The Japanese
// face's sheets declare some six hundred subsets, which the engine takes longer to read than the
// whole script: a first view waits for them only when it shows Japanese; otherwise they load
// after it (Latin text never takes that face, and Korean takes the system's).
let latin: Promise<unknown> | null = null;
let japanese: Promise<unknown> | null = null;

export function fontFaces(): Promise<unknown> {
  latin ??= import('./fonts');
  return latin;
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
