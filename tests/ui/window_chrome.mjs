// The page as a user meets it, in Debian's Chromium against the real back end, in light and dark and
// in English, Japanese and Korean: Paste from an empty cell's context menu; lasting warnings at the
// top that cover no control and never hold Tab, and two toasts that leave the QR code, its links and
// the settings' tabs clear; the desktop's own words; the update row after a
// failed check; the sign-in page event once; the action list inside the picker, the editor's rows
// inside its popover, long labels with an ellipsis, a text field focused after its pick, and a note
// in place of an empty editor. Usage: node window_chrome.mjs <test host> <ui dist dir>. Screenshots
// go to $VORPANE_SCREENSHOT_DIR when it is set.
import { join } from 'node:path';
import { anyOverlap, check, rects, roomForWarning, settled, until, withProgram } from './browserHarness.mjs';

const [host, dist] = process.argv.slice(2);
const shots = process.env.VORPANE_SCREENSHOT_DIR;
const EDITOR = { width: 640, height: 640 };
const PAIRED = [{ pubkey: 'ab'.repeat(32), name: 'Pixel 8', pairedAt: 1, platform: 'android', modelName: 'Pixel 8' }];
const LOOKS = [
  ['light', 'en-US'],
  ['dark', 'ja-JP'],
  ['light', 'ko-KR'],
  ['dark', 'en-US'],
];
const DISCOVERY = {
  port: 8765,
  addresses: ['10.0.0.5'],
  hasPhysicalLan: true,
  bindError: null,
  discoveryError: 'dns-sd: Daemon not running',
};
const WORDS = {
  en: { avahi: 'avahi-daemon', tray: 'Show tray icon' },
  ja: { avahi: 'avahi-daemon', tray: 'トレイにアイコンを表示' },
  ko: { avahi: 'avahi-daemon', tray: '트레이 아이콘 표시' },
};

// What of `inner` reaches past `outer`'s box: a box with a size, or a text drawn past it where no
// box on the way clips it (an ellipsis or a scrolled list does). Class names, for the report.
const spills = (page, inner, outer) =>
  page.evaluate(
    ([i, o]) => {
      const top = document.querySelector(o);
      const box = top?.getBoundingClientRect();
      if (!box) return ['no box'];
      const clipped = (e) => {
        for (let a = e; a && a !== top; a = a.parentElement)
          if (getComputedStyle(a).overflowX !== 'visible') return true;
        return false;
      };
      const past = (r) =>
        r.width > 0 &&
        r.height > 0 &&
        (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.bottom > box.bottom + 0.5);
      const out = [];
      for (const e of document.querySelectorAll(i)) {
        const s = getComputedStyle(e);
        if (s.visibility === 'hidden' || (s.position === 'absolute' && s.clip !== 'auto')) continue;
        if (past(e.getBoundingClientRect())) out.push(e);
        for (const n of e.childNodes) {
          if (n.nodeType !== Node.TEXT_NODE || n.textContent.trim() === '' || clipped(e)) continue;
          const text = document.createRange();
          text.selectNodeContents(n);
          if (past(text.getBoundingClientRect())) out.push(e);
        }
      }
      return [...new Set(out)].map((e) => `${e.tagName.toLowerCase()}.${[...e.classList].join('.')}`);
    },
    [inner, outer],
  );
const shot = async (page, name) => shots && page.screenshot({ path: join(shots, name) });

async function themed(open, theme, locale, opts) {
  const ctx = await open({ locale, ...opts });
  await ctx.call('plugin:event|emit', { event: 'theme-changed', payload: theme });
  await until(() =>
    ctx.page.evaluate((t) => document.documentElement.classList.contains('dark') === (t === 'dark'), theme),
  );
  return ctx;
}

// Lasting warnings at the top of the pairing view: clear of every control; Tab never held by them.
async function warnings(open, theme, locale) {
  const tag = `${theme}-${locale}`;
  const lang = locale.slice(0, 2);
  const { page, close } = await themed(open, theme, locale, {
    answers: { paired_devices: [], server_info: DISCOVERY },
  });
  await until(() => page.locator('[data-view="pairing"]').isVisible());
  await until(async () => (await page.locator('[data-sonner-toast]').count()) > 0);
  await settled(page);
  await roomForWarning(page);
  const toast = await rects(page, '[data-sonner-toast]');
  const text = await page.locator('[data-sonner-toast]').first().innerText();
  check(
    `${tag}: the discovery warning names the avahi-daemon`,
    text.includes(WORDS[lang].avahi) && !/iTunes|Bonjour/.test(text),
    true,
  );
  const view = await page.evaluate(() => ({ w: innerWidth }));
  check(
    `${tag}: it sits at the top centre`,
    toast.length === 1 && toast[0].top < 80 && Math.abs((toast[0].left + toast[0].right) / 2 - view.w / 2) < 2,
    true,
  );
  const controls = await rects(page, '.pairing button, .pairing a, .pair-qr');
  check(
    `${tag}: it covers no control of the pairing view`,
    [controls.length > 3, anyOverlap(toast, controls)],
    [true, false],
  );
  // Moved down under it, the steps still leave the countdown clear of the links below.
  check(
    `${tag}: the PIN refresh button keeps clear of the links`,
    anyOverlap(await rects(page, '[data-testid="pin-refresh"]'), await rects(page, '.pair-links button')),
    false,
  );
  await shot(page, `warning-pairing-${tag}.png`);
  // Tab walks the page and comes round; a toast is never a stop, so it cannot bounce back.
  const stops = [];
  for (let i = 0; i < 14; i++) {
    await page.keyboard.press('Tab');
    stops.push(
      await page.evaluate(() => {
        const a = document.activeElement;
        return a?.closest('[data-sonner-toaster]') ? 'toast' : (a?.textContent ?? a?.tagName ?? '').trim().slice(0, 24);
      }),
    );
  }
  check(`${tag}: Tab never stops on a toast`, stops.includes('toast'), false);
  check(`${tag}: Tab goes on round the page`, new Set(stops).size > 3, true);
  // The install dialog's "Copy link" is clear of it.
  await page.locator('.pair-step .inline-button').click();
  await until(() => page.locator('.install-dialog button, [role=dialog] button').first().isVisible());
  const copy = await rects(page, '[role=dialog] button');
  check(
    `${tag}: the install dialog's buttons are clear of it`,
    [copy.length > 0, anyOverlap(await rects(page, '[data-sonner-toast]'), copy)],
    [true, false],
  );
  await shot(page, `warning-install-${tag}.png`);
  await close();
}

// Two toasts at the top of the pairing view (the discovery warning and the tray hint of a GNOME
// without a tray host): the QR code, its refresh button and the links stay whole and clear of them
// and of each other; the settings opened over the view and the pairing dialog over the editor
// start below them.
async function twoToasts(open, theme, locale) {
  const tag = `${theme}-${locale}`;
  const { page, call, close } = await themed(open, theme, locale, {
    answers: { paired_devices: [], server_info: DISCOVERY, tray_host_status: { hosted: false, gnome: true } },
  });
  await until(() => page.locator('[data-view="pairing"]').isVisible());
  await until(async () => (await page.locator('[data-sonner-toast]').count()) === 2);
  await settled(page);
  await roomForWarning(page);
  const toasts = await rects(page, '[data-sonner-toast]');
  const qr = await rects(page, '.qr-tile, [data-testid="pin-refresh"]');
  const links = await rects(page, '.pair-links button');
  const view = await page.evaluate(() => innerHeight);
  check(
    `${tag}: the QR code, its refresh button, the install button and the links are clear of two toasts`,
    [toasts.length, qr.length, anyOverlap(toasts, [...qr, ...links, ...(await rects(page, '.pair-step button'))])],
    [2, 2, false],
  );
  check(
    `${tag}: the QR code and its refresh button stay whole above the links`,
    [anyOverlap(qr, links), qr.every((r) => r.top >= 0 && r.bottom <= view)],
    [false, true],
  );
  await shot(page, `two-toasts-pairing-${tag}.png`);
  await call('plugin:event|emit', { event: 'open-settings', payload: null });
  await until(() => page.locator('[data-testid="settings-dialog"]').isVisible());
  await settled(page);
  const tabs = await rects(page, '[data-testid^="settings-tab-"]');
  const row = (await rects(page, '[data-testid="settings-dialog"] .set-row')).slice(0, 1);
  check(
    `${tag}: the settings' tabs and first row are clear of the two toasts`,
    [tabs.length >= 3, row.length, anyOverlap(await rects(page, '[data-sonner-toast]'), [...tabs, ...row])],
    [true, 1, false],
  );
  await shot(page, `two-toasts-settings-${tag}.png`);
  await close();

  // The pairing dialog over the editor starts below them too, its QR code whole above its links.
  const editor = await themed(open, theme, locale, {
    viewport: EDITOR,
    answers: { paired_devices: PAIRED, server_info: DISCOVERY, tray_host_status: { hosted: false, gnome: true } },
  });
  await until(() => editor.page.locator('[data-view="editor"]').isVisible());
  await editor.call('plugin:event|emit', { event: 'show-pairing-screen', payload: null });
  await until(() => editor.page.locator('.pairing-dialog [data-testid="pair-qr"]').isVisible());
  await until(async () => (await editor.page.locator('[data-sonner-toast]').count()) === 2);
  await settled(editor.page);
  const over = await rects(editor.page, '[data-sonner-toast]');
  const dialog = await rects(editor.page, '.pairing-dialog');
  const code = await rects(editor.page, '.pairing-dialog .qr-tile, .pairing-dialog [data-testid="pin-refresh"]');
  const below = await rects(editor.page, '.pairing-dialog .pair-links button');
  const height = await editor.page.evaluate(() => innerHeight);
  check(
    `${tag}: the pairing dialog is clear of two toasts, inside the window, its QR code whole above its links`,
    [anyOverlap(over, dialog), dialog[0]?.bottom <= height, code.length, anyOverlap(code, below)],
    [false, true, 2, false],
  );
  await shot(editor.page, `two-toasts-pairing-dialog-${tag}.png`);
  await editor.close();
}

async function editorLooks(open, theme, locale) {
  const tag = `${theme}-${locale}`;
  const lang = locale.slice(0, 2);
  const { page, call, problems, close } = await themed(open, theme, locale, {
    viewport: EDITOR,
    answers: {
      paired_devices: PAIRED,
      server_info: DISCOVERY,
      'plugin:updater|check': { reject: 'network unreachable' },
    },
  });
  await until(() => page.locator('[data-view="editor"]').isVisible());
  await until(async () => (await page.locator('.grid-cell.has-button').count()) > 0);
  await settled(page);
  check(`${tag}: no lasting warning over the editor's grid`, await page.locator('[data-sonner-toast]').count(), 0);
  const slot = '.carousel-slot:first-child';
  const pageId = (await call('list_pages', {}))[0].id;
  const empty = await page.evaluate(
    (s) => [...document.querySelectorAll(`${s} .grid-cell.is-empty`)].map((e) => Number(e.dataset.position))[0],
    slot,
  );

  // Paste into an empty cell from its context menu.
  await page.locator(`${slot} [data-testid="cell-0"]`).click({ button: 'right' });
  await until(() => page.locator('.context-menu').isVisible());
  await shot(page, `copy-menu-${tag}.png`);
  await page.locator('.context-menu .menu-item').first().click();
  await page.keyboard.press('Escape');
  await page.locator(`${slot} [data-testid="cell-${empty}"]`).click({ button: 'right' });
  await until(() => page.locator('.context-menu').isVisible());
  await settled(page);
  check(
    `${tag}: the right click leaves the picker shut`,
    await page.locator('[data-testid="action-picker-dialog"]').count(),
    0,
  );
  await shot(page, `paste-menu-${tag}.png`);
  await page.locator('.context-menu .menu-item').first().click();
  const pasted = await until(async () =>
    (await call('list_buttons', {})).find((b) => b.pageId === pageId && b.position === empty),
  );
  check(`${tag}: Paste fills the empty cell`, !!pasted, true);
  // The pasted button's editor opens on its cell; Escape closes it before the cell is emptied again.
  await until(() => page.locator('.cell-editor').isVisible());
  await page.keyboard.press('Escape');
  await until(async () => (await page.locator('.cell-editor').count()) === 0);
  if (pasted) await call('delete_button', { id: pasted.id, pageId });
  await call('plugin:event|emit', { event: 'buttons-changed' });
  await until(async () => (await page.locator(`${slot} [data-testid="cell-${empty}"].is-empty`).count()) === 1);

  // The picker: the action list inside the dialog; a text pick hands its field the focus.
  await page.locator(`${slot} [data-testid="cell-${empty}"]`).click();
  const dialog = page.locator('[data-testid="action-picker-dialog"]');
  await until(() => dialog.isVisible());
  check(
    `${tag}: the action list stays inside the picker`,
    await spills(page, '.action-picker, .picker-actions, .picker-categories', '[data-testid="action-picker-dialog"]'),
    [],
  );
  await shot(page, `picker-${tag}.png`);
  await page.locator('[data-action="text"]').click();
  check(
    `${tag}: the text editor takes the focus after its pick`,
    await until(() => page.evaluate(() => document.activeElement?.tagName === 'TEXTAREA')),
    true,
  );
  await page.keyboard.type('hello');
  check(
    `${tag}: the editor's rows stay inside its popover`,
    await spills(page, '.cell-editor .button-editor *', '.cell-editor'),
    [],
  );
  await shot(page, `editor-text-${tag}.png`);
  await page.keyboard.press('Escape');
  // The editor's last write lands once it has closed: then the cell is emptied again.
  await until(async () =>
    (await call('list_buttons', {})).some(
      (b) => b.pageId === pageId && b.position === empty && b.actionValue === 'hello',
    ),
  );
  await until(async () => (await page.locator('.cell-editor').count()) === 0);
  await settled(page);
  for (const b of (await call('list_buttons', {})).filter((x) => x.pageId === pageId && x.position === empty))
    await call('delete_button', { id: b.id, pageId });

  // A URL button: its preview row inside the popover; a long label ends in an ellipsis on the face.
  const long = {
    id: 'long-url',
    pageId,
    position: empty,
    label: 'notifications.github.community.example',
    icon: 'phosphor:Link',
    actionType: 'url',
    actionValue: 'notifications.github.community.example/very/long/path',
    showLabel: false,
  };
  await call('upsert_button', { button: long });
  await call('set_show_labels', { value: true });
  await call('plugin:event|emit', { event: 'buttons-changed' });
  const cell = page.locator(`${slot} [data-testid="cell-${empty}"]`);
  await until(() =>
    cell
      .getByText(long.label)
      .first()
      .isVisible()
      .catch(() => false),
  );
  const faceText = await cell.evaluate((c) =>
    [...c.querySelectorAll('.button-face *')]
      .filter((e) => e.children.length === 0 && e.textContent.length > 20)
      .map((e) => ({
        cut: e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1,
        style: getComputedStyle(e).textOverflow,
      })),
  );
  check(
    `${tag}: a long label is cut with an ellipsis`,
    faceText.length > 0 && faceText.every((f) => !f.cut || f.style === 'ellipsis'),
    true,
  );
  // Words past the label's two lines: the last one shown ends in an ellipsis.
  const other = await page.evaluate(
    (sl) => [...document.querySelectorAll(`${sl} .grid-cell.is-empty`)].map((e) => Number(e.dataset.position))[0],
    slot,
  );
  const words = {
    id: 'long-words',
    pageId,
    position: other,
    label: 'Open the team notifications page in a new window',
    icon: 'phosphor:Link',
    actionType: 'url',
    actionValue: 'example.org',
    showLabel: false,
  };
  await call('upsert_button', { button: words });
  await call('plugin:event|emit', { event: 'buttons-changed' });
  const wordsCell = page.locator(`${slot} [data-testid="cell-${other}"]`);
  await until(async () => (await wordsCell.locator('.face-word').count()) > 0);
  await settled(page);
  const shownWords = await wordsCell.evaluate((c) => [...c.querySelectorAll('.face-word')].map((w) => w.textContent));
  check(
    `${tag}: a label longer than its lines ends in an ellipsis`,
    [shownWords.length < 9, shownWords.at(-1)?.endsWith('…')],
    [true, true],
  );
  await shot(page, `faces-${tag}.png`);
  await call('delete_button', { id: 'long-words', pageId });
  await cell.click();
  await until(() => page.locator('.cell-editor [data-testid="button-editor"]').isVisible());
  await settled(page);
  check(
    `${tag}: the address editor's rows stay inside its popover`,
    await spills(page, '.cell-editor .button-editor *', '.cell-editor'),
    [],
  );
  await shot(page, `editor-url-${tag}.png`);
  await page.keyboard.press('Escape');

  // A shell button: a note, not an empty box, once the address editor has closed and written.
  await until(async () => (await page.locator('.cell-editor').count()) === 0);
  await settled(page);
  for (const b of (await call('list_buttons', {})).filter((x) => x.pageId === pageId && x.position === empty))
    await call('delete_button', { id: b.id, pageId });
  await call('upsert_button', {
    button: {
      ...long,
      id: 'shell-1',
      label: 'Build',
      actionType: 'shell',
      actionValue: 'make',
      icon: 'phosphor:Terminal',
    },
  });
  await call('plugin:event|emit', { event: 'buttons-changed' });
  await until(() =>
    cell
      .getByText('Build')
      .first()
      .isVisible()
      .catch(() => false),
  );
  await cell.click();
  const note = page.locator('.cell-editor [data-testid="button-editor"]');
  await until(() => note.isVisible());
  const noteBox = (await rects(page, '.cell-editor'))[0];
  check(
    `${tag}: a shell button's editor says why it is empty`,
    [(await note.innerText()).length > 10, noteBox.bottom - noteBox.top > 24],
    [true, true],
  );
  await shot(page, `editor-shell-${tag}.png`);
  await page.keyboard.press('Escape');
  await call('delete_button', { id: 'shell-1', pageId });
  await call('set_show_labels', { value: false });

  // Settings: the tray row in this desktop's words, the update row after a failed check.
  await page.locator('.title-left .icon-button').first().click();
  await until(() => page.locator('[data-testid="update-row"]').isVisible());
  const row = await page.locator('[data-testid="update-row"]').innerText();
  const failedText = {
    en: "Couldn't check for updates",
    ja: 'アップデートを確認できませんでした',
    ko: '업데이트를 확인하지 못했어요',
  }[lang];
  check(`${tag}: the update row says the check failed`, row.includes(failedText), true);
  check(`${tag}: the tray row in this desktop's words`, await page.getByText(WORDS[lang].tray).count(), 1);
  await shot(page, `settings-${tag}.png`);
  await page.keyboard.press('Escape');

  // The sign-in event reaches the page's own listeners once. Events come back in the order they were
  // sent: once a marker sent after it is back, every delivery of the sign-in event has been made.
  const count = await page.evaluate(async () => {
    let n = 0;
    window.addEventListener('vorpane:claude-login-success', () => n++);
    const marker = new Promise((r) => window.__VORPANE__.listen('test-marker', r));
    await window.__VORPANE__.emit('claude-login-success', null);
    await window.__VORPANE__.emit('test-marker', null);
    await marker;
    return n;
  });
  check(`${tag}: "vorpane:claude-login-success" is dispatched once`, count, 1);
  check(`${tag}: no page errors`, problems, []);
  await close();
}

process.on('unhandledRejection', (e) => console.log('unhandled', e));
await withProgram(host, dist, async (open) => {
  for (const [theme, locale] of LOOKS) {
    await warnings(open, theme, locale);
    await twoToasts(open, theme, locale);
    await editorLooks(open, theme, locale);
  }
});
