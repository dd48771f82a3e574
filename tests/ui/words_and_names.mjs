// In Debian's Chromium against the real back end, at the window's own sizes, on the pairing view
// (with the settings opened over it), the editor with its action picker and a button's editor, and
// every section of the settings and the plug-in list: Korean lines break between words and never
// inside one that fits its line (in every language, where Korean text shows); no one-word button
// label is split when it fits; Japanese lines start with no small kana or closing mark and split no
// Latin word that fits; every control has an accessible name, as the browser's accessibility tree
// computes it; and axe-core finds no text below its contrast, no name that leaves out the control's
// visible text, no unnamed image or dialog, in English, Japanese and Korean, light and dark.
// Screenshots go to $VORPANE_SCREENSHOT_DIR when it is set. Usage: node words_and_names.mjs <test host> <ui dist dir>.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { check, settled, until, withProgram } from './browserHarness.mjs';

const [host, dist] = process.argv.slice(2);
const PAIRING = { width: 400, height: 540 };
const EDITOR = { width: 640, height: 640 };
const PAIRED = [{ pubkey: 'ab'.repeat(32), name: 'Pixel 8', pairedAt: 1, platform: 'android', modelName: 'Pixel 8' }];
const SERVER = { port: 8765, addresses: ['10.0.0.5'], hasPhysicalLan: true, bindError: null, discoveryError: null };
const SECTIONS = ['general', 'connection', 'info'];
// A check for updates that fails, so that the update row shows its retry button.
const UPDATE_FAILS = { 'plugin:updater|check': { reject: 'network unreachable' } };
const LOOKS = [
  ['light', 'ko-KR'],
  ['dark', 'ja-JP'],
  ['light', 'en-US'],
  ['dark', 'en-US'],
];
const AXE_RULES = ['color-contrast', 'label-content-name-mismatch', 'svg-img-alt', 'aria-dialog-name'];
const AXE = readFileSync(
  createRequire(new URL('../../ui/package.json', import.meta.url)).resolve('axe-core/axe.min.js'),
  'utf8',
);
const shots = process.env.VORPANE_SCREENSHOT_DIR;

// In the page: `visit(text, i, element)` at every character of a shown text node holding a letter of
// `script` that starts a line (set lower than the character before it).
function lineStartsInPage(script, visit) {
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const text = n.textContent;
    const el = n.parentElement;
    if (!script.test(text) || !el?.getClientRects().length) continue;
    const r = document.createRange();
    let before = null;
    for (let i = 0; i < text.length; i++) {
      r.setStart(n, i);
      r.setEnd(n, i + 1);
      const top = r.getClientRects()[0]?.top;
      if (top === undefined) continue;
      if (before !== null && top > before + 2) visit(text, i, el);
      before = top;
    }
  }
}

// Gives the page `window.__lineStarts`, once a document, as axe() gives it axe-core.
async function withLineStarts(page) {
  if (!(await page.evaluate(() => '__lineStarts' in window)))
    await page.evaluate(`window.__lineStarts = ${lineStartsInPage};`);
}

// Lines that break between two letters of one word (a run without spaces) although that word fits
// the width of the box it is set in: "word|the box's width|text".
const brokenWords = async (page) => {
  await withLineStarts(page);
  return page.evaluate(() => {
    const letter = /[\p{L}\p{N}]/u;
    const canvas = document.createElement('canvas').getContext('2d');
    const boxOf = (e) => {
      for (let a = e; a; a = a.parentElement) if (getComputedStyle(a).display !== 'inline') return a;
      return document.body;
    };
    const out = [];
    window.__lineStarts(/[\p{sc=Hangul}\p{sc=Hiragana}\p{sc=Katakana}\p{sc=Han}]/u, (text, i, el) => {
      if (!letter.test(text[i - 1]) || !letter.test(text[i])) return;
      const start = text.slice(0, i).search(/\S+$/);
      const end = i + text.slice(i).search(/\s|$/);
      const word = text.slice(start, end);
      const box = boxOf(el);
      const s = getComputedStyle(box);
      const width = box.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      canvas.font = getComputedStyle(el).font;
      if (canvas.measureText(word).width <= width) out.push(`${word}|${Math.round(width)}|${text.trim()}`);
    });
    return [...new Set(out)];
  });
};

// Button labels of one word (no space) set on more than one line although the label fits the box
// the button sits in: "label|the box's width".
const splitLabels = (page) =>
  page.evaluate(() => {
    const canvas = document.createElement('canvas').getContext('2d');
    const out = [];
    for (const b of document.querySelectorAll('button')) {
      if (!b.getClientRects().length) continue;
      const walk = document.createTreeWalker(b, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        const text = n.textContent.trim();
        if (!text || /\s/.test(text)) continue;
        const r = document.createRange();
        r.selectNodeContents(n);
        if (new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size < 2) continue;
        const box = b.parentElement;
        const s = getComputedStyle(box);
        const width = box.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
        canvas.font = getComputedStyle(n.parentElement).font;
        if (canvas.measureText(text).width <= width) out.push(`${text}|${Math.round(width)}`);
      }
    }
    return out;
  });

// Japanese lines that start with a small kana, a long-vowel mark or a closing mark, or that split a
// Latin word which fits the width of its box: "what|the line's start|text".
const badJapaneseBreaks = async (page) => {
  await withLineStarts(page);
  return page.evaluate(() => {
    const closing =
      /[ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶㇰ-ㇿー、。，．・：；？！）」』】〕〉》〙〗”’ゝゞヽヾ々…]/u;
    const latin = /[A-Za-z0-9]/;
    const canvas = document.createElement('canvas').getContext('2d');
    const out = [];
    window.__lineStarts(/[\p{sc=Hiragana}\p{sc=Katakana}\p{sc=Han}]/u, (text, i, el) => {
      const at = text.slice(i, i + 6);
      if (closing.test(text[i])) out.push(`starts with ${text[i]}|${at}|${text.trim()}`);
      if (latin.test(text[i - 1]) && latin.test(text[i])) {
        const start = i - text.slice(0, i).match(/[A-Za-z0-9]+$/)[0].length;
        const word = text.slice(start, i) + text.slice(i).match(/^[A-Za-z0-9]+/)[0];
        let box = el;
        while (box.parentElement && getComputedStyle(box).display === 'inline') box = box.parentElement;
        const s = getComputedStyle(box);
        canvas.font = getComputedStyle(el).font;
        const width = box.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
        if (canvas.measureText(word).width <= width) out.push(`splits ${word}|${at}|${text.trim()}`);
      }
    });
    return [...new Set(out)];
  });
};

// What axe-core finds for the four rules: the rule's id and the nodes it names.
async function axe(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE);
  return page.evaluate(async (rules) => {
    const r = await window.axe.run(document, { runOnly: { type: 'rule', values: rules }, resultTypes: ['violations'] });
    return Object.fromEntries(
      rules.map((id) => [
        id,
        (r.violations.find((v) => v.id === id)?.nodes ?? []).map(
          (n) => `${n.target.join(' ')}: ${(n.any[0]?.message ?? n.failureSummary ?? '').slice(0, 160)}`,
        ),
      ]),
    );
  }, AXE_RULES);
}

// Controls without an accessible name: role and what identifies the element.
async function unnamed(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Accessibility.enable');
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  const controls = new Set([
    'button',
    'checkbox',
    'switch',
    'combobox',
    'textbox',
    'searchbox',
    'spinbutton',
    'slider',
    'link',
    'tab',
    'radio',
    'menuitem',
    'menuitemcheckbox',
    'menuitemradio',
    'option',
    'listbox',
    'gridcell',
  ]);
  const out = [];
  for (const n of nodes) {
    if (n.ignored || !controls.has(n.role?.value) || (n.name?.value ?? '').trim() !== '') continue;
    let what = '';
    if (n.backendDOMNodeId) {
      const { node } = await cdp.send('DOM.describeNode', { backendNodeId: n.backendDOMNodeId });
      const attrs = Object.fromEntries(
        (node.attributes ?? []).reduce((a, v, i, all) => (i % 2 ? a : [...a, [v, all[i + 1]]]), []),
      );
      what = `${node.localName}${attrs['data-testid'] ? `[${attrs['data-testid']}]` : ''}.${attrs.class ?? ''}`;
    }
    out.push(`${n.role.value} ${what}`);
  }
  await cdp.detach();
  return out;
}

async function settingsSections(page, openIt, each) {
  await openIt();
  await until(() => page.locator('[data-testid="settings-dialog"]').isVisible());
  for (const section of SECTIONS) {
    await page.locator(`[data-testid="settings-tab-${section}"]`).click();
    // Every section is in the page; the one shown is the one not hidden.
    await until(() =>
      page.locator(`.set-section[data-section="${section}"]:not([hidden]) .set-group`).first().isVisible(),
    );
    await settled(page);
    await each(`settings ${section}`);
  }
  // The plug-in list, whose own texts are Korean in every language: what open-settings "plugins" opens.
  await page.evaluate(() => window.__VORPANE__.emit('open-settings', 'plugins'));
  await until(() => page.locator('[data-testid="plugin-list"]').isVisible());
  await settled(page);
  await each('settings plugins');
  await page.keyboard.press('Escape');
  await until(async () => (await page.locator('[data-testid="settings-dialog"]').count()) === 0);
}

async function themed(open, theme, opts) {
  const ctx = await open(opts);
  await ctx.call('plugin:event|emit', { event: 'theme-changed', payload: theme });
  await until(() =>
    ctx.page.evaluate((t) => document.documentElement.classList.contains('dark') === (t === 'dark'), theme),
  );
  return ctx;
}

async function views(open, theme, locale, each) {
  const lang = locale.slice(0, 2);
  {
    const { page, call, close } = await themed(open, theme, {
      viewport: PAIRING,
      locale,
      answers: { paired_devices: [], server_info: SERVER, ...UPDATE_FAILS },
    });
    await until(() => page.locator('[data-view="pairing"]').isVisible());
    await until(() => page.locator('.pin-digit, .pair-qr').first().isVisible());
    await settled(page);
    await each(page, `${lang} ${theme} pairing`);
    // What the tray's "Settings…" and Ctrl+, send: the settings open over the pairing view.
    await settingsSections(
      page,
      () => call('plugin:event|emit', { event: 'open-settings', payload: null }),
      (what) => each(page, `${lang} ${theme} pairing ${what}`),
    );
    await close();
  }
  const { page, call, close } = await themed(open, theme, {
    viewport: EDITOR,
    locale,
    answers: { paired_devices: PAIRED, server_info: SERVER, ...UPDATE_FAILS },
  });
  await call('set_show_labels', { value: true });
  await until(() => page.locator('[data-view="editor"]').isVisible());
  await until(async () => (await page.locator('.grid-cell.has-button').count()) > 0);
  await settled(page);
  await each(page, `${lang} ${theme} editor`);
  await page.locator('.carousel-slot:first-child .grid-cell.is-empty').first().click();
  await until(() => page.locator('[data-testid="action-picker-dialog"]').isVisible());
  await settled(page);
  await each(page, `${lang} ${theme} action picker`);
  await page.keyboard.press('Escape');
  await until(async () => (await page.locator('[data-testid="action-picker-dialog"]').count()) === 0);
  await page.locator('.carousel-slot:first-child .grid-cell.has-button').first().click();
  await until(() => page.locator('[data-testid="button-editor"]').isVisible());
  await settled(page);
  await each(page, `${lang} ${theme} button editor`);
  await page.keyboard.press('Escape');
  await until(async () => (await page.locator('[data-testid="button-editor"]').count()) === 0);
  await settingsSections(
    page,
    () => page.locator('.title-left .icon-button').first().click(),
    (what) => each(page, `${lang} ${theme} editor ${what}`),
  );
  await call('set_show_labels', { value: false });
  await close();
}

process.on('unhandledRejection', (e) => console.log('unhandled', e));
await withProgram(host, dist, async (open) => {
  for (const [theme, locale] of LOOKS)
    await views(open, theme, locale, async (page, what) => {
      if (shots) await page.screenshot({ path: join(shots, `${what.replaceAll(' ', '-')}.png`) });
      if (locale === 'ko-KR')
        check(`${what}: no word broken inside although it fits its line`, await brokenWords(page), []);
      else
        check(
          `${what}: no Korean word broken inside although it fits its line`,
          (await brokenWords(page)).filter((w) => /\p{Script=Hangul}/u.test(w.split('|')[0])),
          [],
        );
      if (locale !== 'en-US') check(`${what}: no button's label split although it fits`, await splitLabels(page), []);
      if (locale === 'ja-JP')
        check(
          `${what}: no line starts with a small kana or closing mark, no Latin word split`,
          await badJapaneseBreaks(page),
          [],
        );
      if (theme === 'light') check(`${what}: every control has an accessible name`, await unnamed(page), []);
      const found = await axe(page);
      console.log(`axe ${what}: ${AXE_RULES.map((id) => `${id} ${found[id].length}`).join(', ')}`);
      check(`${what}: axe finds nothing`, found, Object.fromEntries(AXE_RULES.map((id) => [id, []])));
    });
});
