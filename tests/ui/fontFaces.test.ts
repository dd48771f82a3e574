import { showsJapanese } from '../../ui/src/styles/fontFaces';

// Which first views wait for the Japanese face: those with kana or CJK ideographs in their text,
// and every view of a Japanese page; Latin and Korean text never takes that face.
describe('showsJapanese', () => {
  it.each([
    ['Scan the code with the phone', 'en', false],
    ['Connecté à Pixel 8 — ça marche', 'fr', false],
    ['휴대폰으로 코드를 스캔하세요', 'ko', false],
    ['スキャンしてください', 'en', true],
    ['ひらがな', 'ko', true],
    ['日本語', 'en', true],
    ['ｶﾀｶﾅ', 'en', true],
    ['ㇰ', 'en', true],
    ['Scan the code', 'ja', true],
    ['', 'ja-JP', true],
    ['', 'en', false],
  ])('%j in %s: %s', (text, language, want) => {
    expect(showsJapanese(text, language)).toBe(want);
  });
});
