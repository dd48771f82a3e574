// The editor in Debian's Chromium against the real back end: a walk with the keyboard alone (arrows
// to a cell, Enter for the picker, Audio, the label, Escape back to the cell) in light and dark and
// in Japanese and Korean; then toasts, faces, key caps and menu hints as a Linux desktop shows them.
// Usage: node editor_keyboard.mjs <test host> <ui dist dir>. Screenshots go to
// $VORPANE_SCREENSHOT_DIR when it is set.
import { join } from 'node:path';
import { anyOverlap, check, rects, roomForWarning, settled, until, withProgram } from './browserHarness.mjs';

const [host, dist] = process.argv.slice(2);
const shots = process.env.VORPANE_SCREENSHOT_DIR;
const EDITOR = { width: 640, height: 640 };
// One paired phone, so that the window shows the editor.
const PAIRED = [{ pubkey: 'ab'.repeat(32), name: 'Pixel 8', pairedAt: 1, platform: 'android', modelName: 'Pixel 8' }];

const focused = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    return {
      cell: a?.classList.contains('grid-cell') ? Number(a.dataset.position) : null,
      action: a?.dataset?.action ?? null,
      testid: a?.dataset?.testid ?? null,
      inEditor: !!a?.closest('.cell-editor'),
      inPicker: !!a?.closest('[data-testid=action-picker-dialog]'),
    };
  });

async function pressUntil(page, key, pred, times = 20) {
  for (let i = 0; i < times; i++) {
    if (pred(await focused(page))) return true;
    await page.keyboard.press(key);
  }
  return pred(await focused(page));
}

async function openEditor(open, locale, theme) {
  const ctx = await open({ viewport: EDITOR, locale, answers: { paired_devices: PAIRED } });
  await ctx.call('plugin:event|emit', { event: 'theme-changed', payload: theme });
  await until(() => ctx.page.locator('[data-view="editor"]').isVisible());
  await until(() =>
    ctx.page.evaluate((t) => document.documentElement.classList.contains('dark') === (t === 'dark'), theme),
  );
  await until(async () => (await ctx.page.locator('.grid-cell.has-button').count()) > 0);
  return ctx;
}

async function walk(open, locale, theme, label) {
  const tag = `${theme}-${locale}`;
  const { page, call, problems, close } = await openEditor(open, locale, theme);
  // The grid moves the focus on the arrows itself; one whose default (scrolling the carousel, which
  // snaps to the next page) is left to the browser is counted.
  await page.evaluate(() => {
    window.__arrowsLeft = 0;
    window.addEventListener('keydown', (e) => {
      if (e.key.startsWith('Arrow') && e.target.closest?.('.grid-cell') && !e.defaultPrevented) window.__arrowsLeft++;
    });
  });
  const before = await call('list_buttons', {});
  const used = new Set(before.map((b) => b.position));
  // From the first cell down its column to an empty one (2 by 3: 0, 2, 4).
  check(`${tag}: Tab reaches the grid`, await pressUntil(page, 'Tab', (f) => f.cell !== null), true);
  check(`${tag}: the walk starts on the first cell`, (await focused(page)).cell, 0);
  await page.keyboard.press('ArrowDown');
  check(`${tag}: ArrowDown moves the focus`, (await focused(page)).cell, 2);
  await page.keyboard.press('ArrowDown');
  const target = (await focused(page)).cell;
  check(`${tag}: down again to the empty cell`, [target, used.has(target)], [4, false]);
  const ring = await page.evaluate(() => getComputedStyle(document.activeElement).boxShadow);
  check(`${tag}: the focused cell has a visible ring`, ring !== 'none' && ring.includes('0px 0px 0px 4px'), true);
  if (shots) await page.screenshot({ path: join(shots, `kbd-${tag}-1-focus.png`) });

  await page.keyboard.press('Enter');
  const dialog = page.locator('[data-testid="action-picker-dialog"]');
  check(`${tag}: Enter on an empty cell opens the picker dialog`, await until(() => dialog.isVisible()), true);
  const box = await dialog.boundingBox();
  check(`${tag}: the picker is 320 by 340`, [Math.round(box.width), Math.round(box.height)], [320, 340]);
  check(`${tag}: the focus is in the picker`, (await focused(page)).inPicker, true);
  check(
    `${tag}: "All" lists every section`,
    await page.locator('[data-testid="action-picker-dialog"] .picker-section').count(),
    3,
  );
  if (shots) await page.screenshot({ path: join(shots, `kbd-${tag}-2-picker.png`) });
  check(`${tag}: Tab reaches the actions`, await pressUntil(page, 'Tab', (f) => f.action !== null), true);
  check(`${tag}: the arrows reach Audio`, await pressUntil(page, 'ArrowDown', (f) => f.action === 'media:audio'), true);
  await page.keyboard.press('Enter');
  const editor = page.locator('[data-testid="button-editor"]');
  check(
    `${tag}: Audio opens its editor`,
    await until(async () => (await editor.getAttribute('data-action')) === 'media:audio'),
    true,
  );
  // The focus returns once the closing dialog has unmounted: waited for, not read at once.
  await until(async () => (await dialog.count()) === 0 && (await focused(page)).cell === target);
  check(
    `${tag}: the picker is gone and the focus back on the cell`,
    [await dialog.count(), (await focused(page)).cell],
    [0, target],
  );

  // Tab into the editor, to the label; Tab never leaves the editor.
  await page.keyboard.press('Tab');
  check(`${tag}: Tab enters the editor`, (await focused(page)).inEditor, true);
  check(`${tag}: Tab reaches the label`, await pressUntil(page, 'Tab', (f) => f.testid === 'label-field', 8), true);
  await page.keyboard.press('Control+A');
  await page.keyboard.type(label);
  let stays = true;
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press('Tab');
    const f = await focused(page);
    if (!f.inEditor || !(await editor.isVisible())) stays = false;
  }
  check(`${tag}: Tab stays in the editor`, stays, true);
  if (shots) await page.screenshot({ path: join(shots, `kbd-${tag}-3-editor.png`) });
  await page.keyboard.press('Escape');
  check(`${tag}: Escape closes the editor`, await until(async () => (await editor.count()) === 0), true);
  await until(async () => (await focused(page)).cell === target);
  check(`${tag}: the focus is back on the cell`, (await focused(page)).cell, target);
  const saved = await until(async () =>
    (await call('list_buttons', {})).find((b) => b.position === target && b.label === label),
  );
  check(`${tag}: the button is stored with the typed label`, saved && [saved.actionType, saved.actionValue], [
    'media',
    'volume_up',
  ]);
  await call('set_show_labels', { value: true });
  await until(() => page.getByText(label).first().isVisible());
  await settled(page);
  if (shots) await page.screenshot({ path: join(shots, `kbd-${tag}-4-closed.png`) });

  // Escape in the picker also gives the focus back to its cell.
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowRight');
  const next = (await focused(page)).cell;
  await page.keyboard.press('Enter');
  await until(() => dialog.isVisible());
  await page.keyboard.press('Escape');
  check(
    `${tag}: Escape in the picker returns to the cell`,
    await until(async () => (await dialog.count()) === 0 && (await focused(page)).cell === next),
    true,
  );
  check(`${tag}: no arrow on a cell scrolled the carousel`, await page.evaluate(() => window.__arrowsLeft), 0);
  check(`${tag}: no page errors`, problems, []);
  if (saved) await call('delete_button', { id: saved.id, pageId: saved.pageId });
  await call('set_show_labels', { value: false });
  await close();
}

async function toastsAndFaces(open) {
  // The editor: an error (shortcuts list failing), a success and an information toast.
  const { page, call, close } = await (async () => {
    const ctx = await open({
      viewport: EDITOR,
      locale: 'en-US',
      answers: { paired_devices: PAIRED, list_shortcuts: { reject: 'shortcuts: no list here' } },
    });
    await until(() => ctx.page.locator('[data-view="editor"]').isVisible());
    return ctx;
  })();
  await call('plugin:event|emit', { event: 'device-toast', payload: { kind: 'connected', addr: '10.0.0.2' } });
  await call('plugin:event|emit', { event: 'device-toast', payload: { kind: 'disconnected', addr: '10.0.0.2' } });
  await until(async () => (await page.locator('[data-sonner-toast]').count()) >= 3);
  await settled(page);
  const toasts = await page.evaluate(() =>
    [...document.querySelectorAll('[data-sonner-toast]')].map((t) => ({
      type: t.dataset.type,
      font: getComputedStyle(t.querySelector('[data-title]') ?? t).fontFamily,
      icon: t.querySelector('[data-icon]') ? getComputedStyle(t.querySelector('[data-icon]')).color : null,
    })),
  );
  const appFont = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
  check('toasts of three kinds', [...new Set(toasts.map((t) => t.type))].sort(), ['error', 'info', 'success']);
  check(
    'toasts use the app font',
    toasts.every((t) => t.font === appFont),
    true,
  );
  check('the app font falls back to a Hangul font', appFont.includes('Noto Sans CJK KR'), true);
  const colours = new Map(toasts.map((t) => [t.type, t.icon]));
  check('each kind has its own icon colour', new Set(colours.values()).size, 3);
  const help = await rects(page, '[data-testid="help-button"]');
  check(
    'toasts leave the help button free',
    [help.length, anyOverlap(await rects(page, '[data-sonner-toast]'), help)],
    [1, false],
  );
  if (shots) await page.screenshot({ path: join(shots, 'toasts-editor.png') });

  // Menu hints and the settings title in the desktop's own key names.
  check(
    'settings title',
    await page.locator('.title-left .icon-button').first().getAttribute('title'),
    'Settings (Ctrl+,)',
  );
  await page.locator('.carousel-slot:first-child [data-testid="cell-0"]').click({ button: 'right' });
  await until(() => page.locator('.context-menu').isVisible());
  check('context menu hints', await page.locator('.context-menu .menu-hint').allInnerTexts(), [
    'Ctrl+C',
    'Ctrl+X',
    'Ctrl+V',
    'Ctrl+D',
    'Delete',
  ]);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');

  // Faces: a label too long for its cell ends in an ellipsis; key caps read Ctrl, Shift, K.
  const pageId = (await call('list_pages', {}))[0].id;
  await call('upsert_button', {
    button: {
      id: 'long',
      pageId,
      position: 5,
      label: 'example.community',
      icon: 'phosphor:Link',
      actionType: 'url',
      actionValue: 'https://example.community',
      showLabel: false,
    },
  });
  await call('upsert_button', {
    button: {
      id: 'keys',
      pageId,
      position: 4,
      label: 'Kill',
      icon: 'phosphor:Command',
      actionType: 'hotkey',
      actionValue: 'ctrl+shift+k',
      showLabel: false,
    },
  });
  await call('set_show_labels', { value: true });
  await call('plugin:event|emit', { event: 'buttons-changed' });
  const word = page.locator('.carousel-slot:first-child [data-testid="cell-5"] .face-word').first();
  await until(() => word.isVisible());
  const cut = await word.evaluate((e) => ({
    overflow: e.scrollWidth > e.clientWidth,
    style: getComputedStyle(e).textOverflow,
  }));
  check('a long label ends in an ellipsis', cut, { overflow: true, style: 'ellipsis' });
  await page.locator('.carousel-slot:first-child [data-testid="cell-4"]').click();
  await until(() => page.locator('.key-cap').first().isVisible());
  check('key caps in Linux names', await page.locator('.key-cap').allInnerTexts(), ['Ctrl', 'Shift', 'K']);
  check('Apple Shortcuts are not offered', await page.locator('[data-action="shortcut"]').count(), 0);
  if (shots) await page.screenshot({ path: join(shots, 'faces-keycaps.png') });
  await page.keyboard.press('Escape');
  for (const id of ['long', 'keys']) await call('delete_button', { id, pageId });
  await call('set_show_labels', { value: false });
  await close();

  // The pairing view without a LAN: the lasting warning takes the logo's place and keeps clear of step 1.
  const lan = await open({
    answers: {
      paired_devices: [],
      server_info: { port: 8765, addresses: [], hasPhysicalLan: false, bindError: null, discoveryError: null },
    },
  });
  await until(() => lan.page.locator('[data-view="pairing"]').isVisible());
  await until(async () => (await lan.page.locator('[data-sonner-toast]').count()) > 0);
  await settled(lan.page);
  await roomForWarning(lan.page);
  const warn = await rects(lan.page, '[data-sonner-toast]');
  check('the no-LAN warning shows', warn.length, 1);
  const top = await rects(lan.page, '.pair-step:first-child');
  check('it keeps clear of step 1', [top.length, anyOverlap(warn, top)], [1, false]);
  check('the logo gives it its place', await lan.page.locator('.pairing-logo').count(), 0);
  if (shots) await lan.page.screenshot({ path: join(shots, 'toasts-pairing.png') });
  await lan.close();
}

await withProgram(host, dist, async (open) => {
  await walk(open, 'ja-JP', 'light', 'しずかに');
  await walk(open, 'ko-KR', 'dark', '조용히');
  await toastsAndFaces(open);
});
