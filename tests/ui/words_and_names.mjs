// In Debian's Chromium against the real back end, at the window's own sizes: Korean and Japanese
// lines break between words and never inside one that fits its line, in the pairing view, the
// editor with its action picker and every section of the settings; and every control of those views
// has an accessible name, as the browser's accessibility tree computes it. Usage: node
// words_and_names.mjs <test host> <ui dist dir>.
import { check, sleep, until, withProgram } from './browserHarness.mjs';

const [host, dist] = process.argv.slice(2);
const PAIRING = { width: 400, height: 540 };
const EDITOR = { width: 640, height: 640 };
const PAIRED = [{ pubkey: 'ab'.repeat(32), name: 'Pixel 8', pairedAt: 1, platform: 'android', modelName: 'Pixel 8' }];
const SERVER = { port: 8765, addresses: ['10.0.0.5'], hasPhysicalLan: true, bindError: null, discoveryError: null };
const SECTIONS = ['general', 'connection', 'info'];

// Lines that break between two letters of one word (a run without spaces) although that word fits
// the width of the box it is set in: "word|the box's width|text".
const brokenWords = (page) =>
  page.evaluate(() => {
    const letter = /[\p{L}\p{N}]/u;
    const canvas = document.createElement('canvas').getContext('2d');
    const boxOf = (e) => {
      for (let a = e; a; a = a.parentElement) if (getComputedStyle(a).display !== 'inline') return a;
      return document.body;
    };
    const out = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const text = n.textContent;
      const el = n.parentElement;
      if (!/[\p{sc=Hangul}\p{sc=Hiragana}\p{sc=Katakana}\p{sc=Han}]/u.test(text) || !el?.getClientRects().length)
        continue;
      const r = document.createRange();
      let before = null;
      for (let i = 0; i < text.length; i++) {
        r.setStart(n, i);
        r.setEnd(n, i + 1);
        const top = r.getClientRects()[0]?.top;
        if (top === undefined) continue;
        if (before !== null && top > before + 2 && letter.test(text[i - 1]) && letter.test(text[i])) {
          const start = text.slice(0, i).search(/\S+$/);
          const end = i + text.slice(i).search(/\s|$/);
          const word = text.slice(start, end);
          const box = boxOf(el);
          const s = getComputedStyle(box);
          const width = box.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
          canvas.font = getComputedStyle(el).font;
          if (canvas.measureText(word).width <= width) out.push(`${word}|${Math.round(width)}|${text.trim()}`);
        }
        before = top;
      }
    }
    return [...new Set(out)];
  });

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

async function settingsSections(page, each) {
  await page.locator('.title-left .icon-button').first().click({ timeout: 5000 });
  await until(() => page.locator('[data-testid="settings-dialog"]').isVisible());
  for (const section of SECTIONS) {
    await page.locator(`[data-testid="settings-tab-${section}"]`).click({ timeout: 5000 });
    await until(() =>
      page.locator('[data-testid="update-row"], [data-testid="app-version"], .set-group').first().isVisible(),
    );
    await sleep(600);
    await each(`settings ${section}`);
  }
  await page.keyboard.press('Escape');
}

async function views(open, locale, each) {
  const lang = locale.slice(0, 2);
  {
    const { page, close } = await open({
      viewport: PAIRING,
      locale,
      answers: { paired_devices: [], server_info: SERVER },
    });
    await until(() => page.locator('[data-view="pairing"]').isVisible());
    await until(() => page.locator('.pin-digit, .pair-qr').first().isVisible());
    await sleep(600);
    await each(page, `${lang} pairing`);
    await close();
  }
  const { page, call, close } = await open({
    viewport: EDITOR,
    locale,
    answers: { paired_devices: PAIRED, server_info: SERVER },
  });
  await call('set_show_labels', { value: true });
  await until(() => page.locator('[data-view="editor"]').isVisible());
  await until(async () => (await page.locator('.grid-cell.has-button').count()) > 0);
  await sleep(600);
  await each(page, `${lang} editor`);
  await page.locator('.carousel-slot:first-child .grid-cell.is-empty').first().click({ timeout: 5000 });
  await until(() => page.locator('[data-testid="action-picker-dialog"]').isVisible());
  await sleep(400);
  await each(page, `${lang} action picker`);
  await page.keyboard.press('Escape');
  await until(async () => (await page.locator('[data-testid="action-picker-dialog"]').count()) === 0);
  await settingsSections(page, (what) => each(page, `${lang} ${what}`));
  await call('set_show_labels', { value: false });
  await close();
}

process.on('unhandledRejection', (e) => console.log('unhandled', e));
await withProgram(host, dist, async (open) => {
  for (const locale of ['ko-KR', 'ja-JP'])
    await views(open, locale, async (page, what) =>
      check(`${what}: no word broken inside although it fits its line`, await brokenWords(page), []),
    );
  for (const locale of ['en-US', 'ko-KR'])
    await views(open, locale, async (page, what) =>
      check(`${what}: every control has an accessible name`, await unnamed(page), []),
    );
});
