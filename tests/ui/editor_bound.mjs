// The editor with a layout at its bound, in Debian's Chromium against the real back end: eight full
// pages of 8 x 8, each button with an image of its own. Only the page shown is drawn (its buttons
// alone are in the document, the next page's once the carousel is there), the 8 x 8 page fits the
// default window whole, clear of the title bar and the toolbar, and a page's clipboard outlives
// its grid while another page is shown.
// Usage: node editor_bound.mjs <test host> <ui dist dir>.
import { check, rects, settled, until, withProgram } from './browserHarness.mjs';

const [host, dist] = process.argv.slice(2);
const EDITOR = { width: 640, height: 640 };
const PAIRED = [{ pubkey: 'cd'.repeat(32), name: 'Pixel 8', pairedAt: 1, platform: 'android', modelName: 'Pixel 8' }];

// A small PNG of one colour per button (a 1 x 1 image; each its own text).
function icon(n) {
  const crcTable = Array.from({ length: 256 }, (_, i) => {
    let c = i;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const be = (v) => [(v >>> 24) & 255, (v >>> 16) & 255, (v >>> 8) & 255, v & 255];
  const chunk = (type, data) => {
    const body = [...Buffer.from(type), ...data];
    return [...be(data.length), ...body, ...be(crc(body))];
  };
  // One row: filter byte 0 and an RGB pixel, stored uncompressed.
  const raw = [0, n & 255, (n * 7) & 255, (n * 13) & 255];
  let a = 1,
    b = 0;
  for (const x of raw) {
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  const zlib = [0x78, 0x01, 0x01, raw.length, 0, ~raw.length & 255, 0xff, ...raw, ...be(((b << 16) | a) >>> 0)];
  const png = [
    0x89,
    0x50,
    0x4e,
    0x47,
    0x0d,
    0x0a,
    0x1a,
    0x0a,
    ...chunk('IHDR', [...be(1), ...be(1), 8, 2, 0, 0, 0]),
    ...chunk('IDAT', zlib),
    ...chunk('IEND', []),
  ];
  return `data:image/png;base64,${Buffer.from(png).toString('base64')}`;
}

await withProgram(host, dist, async (open) => {
  const { page, call } = await open({ viewport: EDITOR, answers: { paired_devices: PAIRED } });
  await until(() => page.locator('[data-view="editor"]').isVisible());

  // The layout as a user's database holds it: the grid, eight pages, every cell filled.
  await call('set_grid_size', { cols: 8, rows: 8 });
  let pages = await call('list_pages');
  while (pages.length < 8) {
    await call('create_page', { name: String(pages.length + 1) });
    pages = await call('list_pages');
  }
  for (const b of await call('list_buttons')) await call('delete_button', { id: b.id, pageId: b.pageId });
  let n = 0;
  for (const p of pages)
    for (let position = 0; position < 64; position++, n++)
      await call('upsert_button', {
        button: {
          id: `bound-${n}`,
          pageId: p.id,
          position,
          label: `Key ${n + 1}`,
          icon: icon(n),
          actionType: 'text',
          actionValue: 'x',
          showLabel: true,
        },
      });
  // The window starts on it.
  await page.reload();
  await until(() => page.locator('[data-view="editor"]').isVisible());
  await until(async () => (await page.locator(`[data-testid="grid-${pages[0].id}"] .grid-cell`).count()) === 64);
  await settled(page);

  const drawn = () =>
    page.evaluate(() => ({
      cells: document.querySelectorAll('.grid-cell').length,
      images: document.querySelectorAll('.grid-cell img').length,
      grids: [...document.querySelectorAll('.grid[data-testid^="grid-"]')].map((g) => g.dataset.testid),
    }));
  check('only the first page is drawn', await drawn(), {
    cells: 64,
    images: 64,
    grids: [`grid-${pages[0].id}`],
  });
  check('the grid selector reads 8×8', await page.locator('[data-testid="grid-preset"]').innerText(), '8×8');

  // The whole page in the window: every cell inside it, below the title bar, above the toolbar.
  const cells = await rects(page, `[data-testid="grid-${pages[0].id}"] .grid-cell`);
  const [bar] = await rects(page, '.title-bar');
  const [toolbar] = await rects(page, '.grid-toolbar');
  const inside = cells.filter(
    (c) => c.left >= 0 && c.right <= EDITOR.width && c.top >= bar.bottom && c.bottom <= toolbar.top,
  );
  check('all 64 cells lie between the title bar and the toolbar', inside.length, 64);
  const side = Math.round(cells[0].right - cells[0].left);
  check('cells are at least 56 px square', side >= 56 && Math.round(cells[0].bottom - cells[0].top) === side, true);
  const columns = new Set(cells.map((c) => Math.round(c.left))).size;
  const rows = new Set(cells.map((c) => Math.round(c.top))).size;
  check('8 columns and 8 rows', [columns, rows], [8, 8]);
  // With the labels shown, each shows at least its first word uncut.
  await page.locator('[data-testid="labels-on"]').click();
  await until(() => page.evaluate(() => document.querySelectorAll('.grid-cell .face-word').length >= 64));
  await settled(page);
  const labels = await page.evaluate(() =>
    [...document.querySelectorAll('.grid-cell .face-word')].map((w) => w.scrollWidth <= w.clientWidth + 1),
  );
  check('labels are not cut', labels.length > 0 && labels.every(Boolean), true);

  // A page's clipboard outlives its grid: copy on page 1, look at page 2, paste back on page 1, each
  // through the cell's menu (a button's editor takes the keys into its text field).
  const fromMenu = async (pageId, position, item) => {
    await page.locator(`[data-testid="grid-${pageId}"] [data-testid="cell-${position}"]`).click({ button: 'right' });
    await page.getByRole('menuitem', { name: item }).click();
    await settled(page);
    await page.keyboard.press('Escape');
    await page.evaluate(() => document.activeElement?.blur());
  };
  await fromMenu(pages[0].id, 0, 'Copy');
  await page.keyboard.press('Control+2');
  await until(async () => (await drawn()).grids.join() === `grid-${pages[1].id}`);
  await settled(page);
  check('the second page alone is drawn once the carousel rests there', await drawn(), {
    cells: 64,
    images: 64,
    grids: [`grid-${pages[1].id}`],
  });
  await page.keyboard.press('Control+1');
  await until(async () => (await drawn()).grids.join() === `grid-${pages[0].id}`);
  await settled(page);
  await fromMenu(pages[0].id, 5, 'Paste');
  const pasted = await until(async () => {
    const list = await call('list_buttons', { pageId: pages[0].id });
    const at5 = list.find((b) => b.position === 5);
    return at5 && at5.id !== 'bound-5' ? at5 : undefined;
  });
  check('the copy made before the page was left is pasted', [pasted.label, pasted.icon], ['Key 1', icon(0)]);
});
