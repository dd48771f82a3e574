import {
  addPageBlock,
  cellSizeFor,
  currentPageIndex,
  displayDims,
  displayIndexOf,
  firstFreePosition,
  fittedCellSize,
  neighbourPosition,
  nextPageName,
  popoverSide,
  positionAt,
  shownPages,
  thumbnailSize,
} from '../../ui/src/editor/gridMath';
import { createGridClipboard, type GridOps } from '../../ui/src/editor/gridClipboard';
import type { ButtonDef, Page } from '../../ui/src/lib/types';

describe('grid maths', () => {
  it.each([
    ['2x3', 140],
    ['3x3', 130],
    ['3x4', 110],
    ['3x5', 100],
    ['4x4', 160],
    ['2x2', 160],
  ])('cell size of %s', (key, px) => expect(cellSizeFor(key)).toBe(px));

  // The editor's slot at the default window size (640 x 640 less the title bar and the toolbar's room).
  const slot = { width: 640, height: 544 };
  it.each([
    ['2x3 keeps its size', 2, 3, 'normal', slot, 140],
    ['3x5 keeps its size', 3, 5, 'normal', slot, 100],
    ['4x4 shrinks to the height', 4, 4, 'normal', slot, 126],
    ['4x4 keeps its size in a large window', 4, 4, 'normal', { width: 1200, height: 1000 }, 160],
    ['8x8 shrinks to the height', 8, 8, 'normal', slot, 62],
    ['8x2 shrinks to the width', 8, 2, 'normal', slot, 74],
    ['8x2 turned shows 2 columns of 8 rows', 8, 2, 'right', slot, 62],
    ['unmeasured keeps the size', 8, 8, 'normal', null, 160],
    ['a tiny slot stops at the smallest legible cell', 8, 8, 'normal', { width: 200, height: 200 }, 40],
  ] as const)('fitted cell: %s', (_what, cols, rows, mode, room, px) =>
    expect(fittedCellSize(cols, rows, mode, room)).toBe(px),
  );

  it('a fitted grid lies inside its slot with the margin to spare', () => {
    for (let cols = 1; cols <= 8; cols++)
      for (let rows = 1; rows <= 8; rows++) {
        const cell = fittedCellSize(cols, rows, 'normal', slot);
        expect(cols * cell + (cols - 1) * 2).toBeLessThanOrEqual(slot.width - 32);
        expect(rows * cell + (rows - 1) * 2).toBeLessThanOrEqual(slot.height - 32);
      }
  });

  it.each([
    ['at rest on the first page', 0, { first: 0, last: 0 }],
    ['at rest on the third page', 1280, { first: 2, last: 2 }],
    ['within a pixel of a page', 1279.5, { first: 2, last: 2 }],
    ['between the second and third', 900, { first: 1, last: 2 }],
    ['past the last page', 9000, { first: 7, last: 7 }],
    ['before the first', -40, { first: 0, last: 0 }],
  ])('pages shown %s', (_what, left, want) => expect(shownPages(left, 640, 8)).toEqual(want));

  it('right rotation of a 2x3 grid shows 3 columns by 2 rows, position 4 at the top left', () => {
    expect(displayDims(2, 3, 'right')).toEqual({ cols: 3, rows: 2 });
    expect(Array.from({ length: 6 }, (_, i) => positionAt(i, 2, 3, 'right'))).toEqual([4, 2, 0, 5, 3, 1]);
  });

  it.each([
    [2, 3],
    [3, 4],
    [3, 5],
    [1, 8],
    [8, 1],
  ])('display index is the inverse of the mapping on %dx%d', (cols, rows) => {
    for (const mode of ['normal', 'right'] as const)
      for (let i = 0; i < cols * rows; i++)
        expect(displayIndexOf(positionAt(i, cols, rows, mode), cols, rows, mode)).toBe(i);
  });

  it.each([
    ['normal right', 0, 'right', 'normal', 1],
    ['normal down', 0, 'down', 'normal', 2],
    ['normal left edge', 2, 'left', 'normal', 2],
    ['normal bottom edge', 5, 'down', 'normal', 5],
    ['rotated right from the top left', 4, 'right', 'right', 2],
    ['rotated down from the top left', 4, 'down', 'right', 5],
    ['rotated right edge', 0, 'right', 'right', 0],
    ['rotated bottom edge', 1, 'down', 'right', 1],
  ] as const)('2x3 %s', (_what, p, dir, mode, want) => expect(neighbourPosition(p, dir, 2, 3, mode)).toBe(want));

  it.each([
    [0, new Set([0, 1]), 4, 2],
    [3, new Set([1, 2, 3]), 4, 0],
    [2, new Set([0, 1, 2, 3]), 4, -1],
    [1, new Set([1, 2, 3]), 4, 0],
  ])('first free after %d', (p, occ, total, want) => expect(firstFreePosition(p, occ, total)).toBe(want));

  const pages = (n: number): Page[] =>
    Array.from({ length: n }, (_, i) => ({ id: `p${i}`, name: String(i + 1), position: i }));
  const full = (ps: Page[]) => Object.fromEntries(ps.map((p) => [p.id, [{ id: `b${p.id}` } as ButtonDef]]));
  it('adding a page is refused at 8 pages and while a page is empty', () => {
    expect(addPageBlock(pages(8), full(pages(8)))).toBe('pageTabs.maxPagesReached');
    expect(addPageBlock(pages(3), { ...full(pages(3)), p1: [] })).toBe('pageTabs.addBlockedEmpty');
    expect(addPageBlock(pages(3), full(pages(3)))).toBeNull();
  });

  it('names a new page after the page count', () => {
    // Pages "1" and "3" left after deleting "2": the new one is "3" again.
    expect(nextPageName(2)).toBe('3');
  });

  it.each([
    [0, 2, 'right'],
    [1, 2, 'left'],
    [4, 3, 'right'],
    [5, 3, 'left'],
    [2, 3, 'left'],
  ] as const)('editor popover of position %d on %d columns opens %s', (p, cols, side) =>
    expect(popoverSide(p, cols)).toBe(side),
  );

  it('thumbnails and page index', () => {
    expect(thumbnailSize(2, 3)).toEqual({ width: 107, height: 160, icon: 24 });
    expect(thumbnailSize(3, 5)).toEqual({ width: 96, height: 160, icon: 14 });
    expect(currentPageIndex(590, 600, 3)).toBe(1);
    expect(currentPageIndex(5000, 600, 3)).toBe(2);
  });
});

// A page store that refuses two buttons in one cell, as the database does.
class FakePage {
  buttons: ButtonDef[] = [];
  failUpsert = false;
  upsert(b: ButtonDef) {
    if (this.failUpsert && b.id.startsWith('new')) return Promise.reject('storage: disk full');
    if (this.buttons.some((x) => x.position === b.position && x.id !== b.id))
      return Promise.reject('storage: UNIQUE constraint failed');
    this.buttons = [...this.buttons.filter((x) => x.id !== b.id), b];
    return Promise.resolve(this.buttons);
  }
  remove(id: string) {
    this.buttons = this.buttons.filter((x) => x.id !== id);
    return Promise.resolve(this.buttons);
  }
}

function setup(n: number, total = 6, skip: number[] = []) {
  const page = new FakePage();
  for (let i = 0; i < n; i++)
    if (!skip.includes(i))
      page.buttons.push({
        id: `b${i}`,
        pageId: 'p',
        position: i,
        label: `L${i}`,
        icon: 'phosphor:Play',
        actionType: 'text',
        actionValue: `v${i}`,
        showLabel: true,
        subLabel: 'sub',
      });
  let view = [...page.buttons];
  const log: string[] = [];
  let seq = 0;
  const ops: GridOps = {
    upsertButton: (b) => page.upsert(b),
    deleteButton: (id) => page.remove(id),
    reload: async () => {
      view = [...page.buttons];
    },
    buttonsChanged: () => log.push('changed'),
    select: (p) => log.push(`select ${p}`),
    error: (t) => log.push(`error ${t}`),
    newId: () => `new${++seq}`,
  };
  const clip = createGridClipboard(
    'p',
    () => total,
    () => view,
    ops,
    String,
  );
  return { page, clip, log, at: (p: number) => page.buttons.find((b) => b.position === p) };
}

describe('grid clipboard', () => {
  it('pasting a cut button onto its own cell only empties the clipboard', async () => {
    const { clip, page, log } = setup(2);
    clip.cut(0);
    await clip.paste(0);
    expect(clip.clip()).toBeNull();
    expect(page.buttons.map((b) => b.id)).toEqual(['b0', 'b1']);
    expect(log).toEqual([]);
  });

  it('copy pastes twice as independent buttons with only the four fields', async () => {
    const { clip, at, log } = setup(1);
    clip.copy(0);
    await clip.paste(2);
    await clip.paste(3);
    expect([at(2)?.id, at(3)?.id]).toEqual(['new1', 'new2']);
    expect(at(2)).toMatchObject({ label: 'L0', actionValue: 'v0', pageId: 'p' });
    expect(at(2)?.subLabel).toBeUndefined();
    expect(at(0)?.id).toBe('b0');
    expect(clip.clip()?.mode).toBe('copy');
    expect(log).toEqual(['select 2', 'changed', 'select 3', 'changed']);
  });

  it('cut and paste onto an occupied cell replaces it and removes the source', async () => {
    const { clip, page, at } = setup(3);
    clip.cut(0);
    await clip.paste(2);
    expect(at(2)).toMatchObject({ id: 'new1', label: 'L0' });
    expect(page.buttons.map((b) => b.id).sort()).toEqual(['b1', 'new1']);
    expect(clip.clip()).toBeNull();
  });

  it('a failed paste puts the replaced button back and keeps the cut source', async () => {
    const { clip, page, log } = setup(3);
    clip.cut(0);
    page.failUpsert = true;
    await clip.paste(2);
    page.failUpsert = false;
    expect(page.buttons.map((b) => b.id).sort()).toEqual(['b0', 'b1', 'b2']);
    expect(log).toEqual(['error storage: disk full']);
    expect(clip.clip()?.sourceId).toBe('b0');
  });

  it('duplicate takes the next free cell, wrapping; a full grid stores nothing', async () => {
    const a = setup(6, 6, [1]);
    await a.clip.duplicate(4);
    expect(a.at(1)?.label).toBe('L4');
    const b = setup(6);
    await b.clip.duplicate(2);
    expect(b.page.buttons.length).toBe(6);
    expect(b.log).toEqual(['error gridClipboard.noEmptySlot']);
  });

  it('deleting the copied button empties the clipboard', async () => {
    const { clip, page } = setup(2);
    clip.copy(1);
    await clip.remove(1);
    expect(clip.clip()).toBeNull();
    expect(page.buttons.map((b) => b.id)).toEqual(['b0']);
  });
});
