// Layout arithmetic of the editor: cell sizes, the rotated preview's position mapping, neighbours,
// page-strip rules and thumbnail sizes.
import type { ButtonDef, Page } from '../lib/types';

export type RotationMode = 'normal' | 'right';
export const MAX_PAGES = 8;
export const CELL_GAP = 2;

export function layoutKey(cols: number, rows: number): string {
  return `${cols}x${rows}`;
}

const cellSizes: Record<string, number> = { '2x3': 140, '3x3': 130, '3x4': 110, '3x5': 100 };
export function cellSizeFor(key: string): number {
  return cellSizes[key] ?? 160;
}

// A grid keeps this far from its slot's edges (and so from the bottom toolbar).
export const GRID_MARGIN = 16;
// Below this a face no longer shows its label legibly: a grid that needs smaller cells scrolls.
export const MIN_CELL = 40;

// The cell size of a grid, as shown in `mode`, in a slot of `room` (its content box; null while
// unmeasured): the size of its layout key, or smaller where the whole grid would not fit, so that
// every cell shows.
export function fittedCellSize(
  cols: number,
  rows: number,
  mode: RotationMode,
  room: { width: number; height: number } | null,
): number {
  const size = cellSizeFor(layoutKey(cols, rows));
  if (!room || room.width <= 0 || room.height <= 0) return size;
  const d = displayDims(cols, rows, mode);
  const across = Math.floor((room.width - 2 * GRID_MARGIN - (d.cols - 1) * CELL_GAP) / d.cols);
  const down = Math.floor((room.height - 2 * GRID_MARGIN - (d.rows - 1) * CELL_GAP) / d.rows);
  return Math.max(MIN_CELL, Math.min(size, across, down));
}

export const GRID_PRESETS = [
  { label: '2×3', cols: 2, rows: 3 },
  { label: '3×4', cols: 3, rows: 4 },
  { label: '3×5', cols: 3, rows: 5 },
] as const;

export function displayDims(cols: number, rows: number, mode: RotationMode): { cols: number; rows: number } {
  return mode === 'right' ? { cols: rows, rows: cols } : { cols, rows };
}

// Display index i of the preview shows stored position p = row × cols + column; "right" is the
// stored grid turned a quarter clockwise.
export function positionAt(i: number, cols: number, rows: number, mode: RotationMode): number {
  if (mode === 'normal') return i;
  const c = i % rows;
  const r = Math.floor(i / rows);
  return (rows - 1 - c) * cols + r;
}

export function displayIndexOf(p: number, cols: number, rows: number, mode: RotationMode): number {
  if (mode === 'normal') return p;
  const row = Math.floor(p / cols);
  const col = p % cols;
  // Inverse of positionAt: r = col, c = rows - 1 - row.
  return col * rows + (rows - 1 - row);
}

export type Direction = 'up' | 'down' | 'left' | 'right';

// The neighbouring stored position in the displayed grid, or the same position at an edge.
export function neighbourPosition(p: number, dir: Direction, cols: number, rows: number, mode: RotationMode): number {
  const d = displayDims(cols, rows, mode);
  const i = displayIndexOf(p, cols, rows, mode);
  const c = i % d.cols;
  const r = Math.floor(i / d.cols);
  const [nc, nr] = dir === 'left' ? [c - 1, r] : dir === 'right' ? [c + 1, r] : dir === 'up' ? [c, r - 1] : [c, r + 1];
  if (nc < 0 || nr < 0 || nc >= d.cols || nr >= d.rows) return p;
  return positionAt(nr * d.cols + nc, cols, rows, mode);
}

// The editor popover opens on the left of cells in the right half of the stored grid.
export function popoverSide(p: number, cols: number): 'left' | 'right' {
  return p % cols >= cols / 2 ? 'left' : 'right';
}

export function nextPageName(pageCount: number): string {
  return String(pageCount + 1);
}

export type AddBlock = null | 'pageTabs.maxPagesReached' | 'pageTabs.addBlockedEmpty';

export function addPageBlock(pages: Page[], buttonsByPage: Record<string, ButtonDef[]>): AddBlock {
  if (pages.length >= MAX_PAGES) return 'pageTabs.maxPagesReached';
  if (pages.some((p) => (buttonsByPage[p.id] ?? []).length === 0)) return 'pageTabs.addBlockedEmpty';
  return null;
}

// First free position after p, wrapping to 0, skipping p itself; -1 when the grid is full.
export function firstFreePosition(p: number, occupied: Set<number>, total: number): number {
  for (let k = 1; k < total; k++) {
    const q = (p + k) % total;
    if (!occupied.has(q)) return q;
  }
  return -1;
}

export const THUMB_HEIGHT = 160;
export function thumbnailSize(cols: number, rows: number): { width: number; height: number; icon: number } {
  const cell = Math.max(8, Math.floor((THUMB_HEIGHT - 8 - (rows - 1) * CELL_GAP) / rows));
  return {
    width: Math.round((THUMB_HEIGHT * cols) / rows),
    height: THUMB_HEIGHT,
    icon: Math.max(8, Math.floor(0.5 * cell)),
  };
}

// The pages whose slots the carousel shows at `scrollLeft`: one at rest, two while it moves
// between them. Only these are drawn.
export function shownPages(scrollLeft: number, width: number, pageCount: number): { first: number; last: number } {
  if (width <= 0 || pageCount <= 0) return { first: 0, last: 0 };
  const at = Math.max(0, Math.min(pageCount - 1, scrollLeft / width));
  // Within a pixel of a page's start counts as resting there (scroll offsets may be fractional).
  const near = Math.round(at);
  if (Math.abs(at - near) * width < 1) return { first: near, last: near };
  return { first: Math.floor(at), last: Math.min(pageCount - 1, Math.ceil(at)) };
}

export function currentPageIndex(scrollLeft: number, width: number, pageCount: number): number {
  if (width <= 0 || pageCount <= 0) return 0;
  return Math.min(pageCount - 1, Math.max(0, Math.round(scrollLeft / width)));
}

export function cellRadius(cell: number): number {
  return Math.round(0.16 * cell);
}
