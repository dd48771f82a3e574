// How a grid cell lays out a button: tier constants, the choice of layout and the sizes it uses.
import { isImageLikeIcon } from '../icons/iconString';
import type { ButtonDef } from '../lib/types';

export type FaceTier = 'md' | 'lg';

export function faceTier(cols: number): FaceTier {
  return cols >= 3 ? 'md' : 'lg';
}

export const faceConstants = {
  md: {
    iconLabelled: 0.28,
    imageLabelled: 0.44,
    iconOnly: 0.36,
    imageOnly: 0.6,
    iconInline: 0.24,
    primary: 14,
    secondary: 11,
    inline: 20,
    tight: 4,
    snug: 6,
    normal: 10,
    loose: 14,
    caret: 14,
  },
  lg: {
    iconLabelled: 0.24,
    imageLabelled: 0.4,
    iconOnly: 0.36,
    imageOnly: 0.56,
    iconInline: 0.16,
    primary: 18,
    secondary: 12,
    inline: 24,
    tight: 4,
    snug: 8,
    normal: 14,
    loose: 20,
    caret: 16,
  },
} as const;

export const GRID_TEXT_SCALE = 0.94;

export type FaceLayout =
  | { kind: 'empty' }
  | { kind: 'labelOnly' }
  | { kind: 'imageFill' }
  | { kind: 'labelled'; iconSize: number; imageLike: boolean }
  | { kind: 'category'; iconSize: number; imageLike: boolean; text: string }
  | { kind: 'inline'; iconSize: number }
  | { kind: 'iconOnly'; iconSize: number; imageLike: boolean };

export function labelSize(tier: FaceTier, textScale: number): number {
  const p = faceConstants[tier].primary;
  return Math.min(p * textScale, p);
}

export function chooseFaceLayout(
  button: ButtonDef | null | undefined,
  cell: number,
  tier: FaceTier,
  categoryLabel: string | null,
): FaceLayout {
  if (!button) return { kind: 'empty' };
  const c = faceConstants[tier];
  const icon = button.icon;
  const label = button.label ?? '';
  if (!icon) return { kind: 'labelOnly' };
  const imageLike = isImageLikeIcon(icon);
  if (button.actionType === 'image' && imageLike) return { kind: 'imageFill' };
  if (button.showLabel && label) {
    const iconSize = Math.round(cell * (imageLike ? c.imageLabelled : c.iconLabelled));
    const text = button.subLabel || categoryLabel;
    return text ? { kind: 'category', iconSize, imageLike, text } : { kind: 'labelled', iconSize, imageLike };
  }
  if (button.subLabel && label && !imageLike) {
    return { kind: 'inline', iconSize: Math.round(cell * c.iconInline) };
  }
  return { kind: 'iconOnly', iconSize: Math.round(cell * (imageLike ? c.imageOnly : c.iconOnly)), imageLike };
}

// The text a face draws, in reading order ('' for a face of its icon alone): a cell's name starts with
// what it shows.
export function faceText(
  button: ButtonDef | null | undefined,
  cell: number,
  tier: FaceTier,
  categoryLabel: string | null,
): string {
  const layout = chooseFaceLayout(button, cell, tier, categoryLabel);
  const label = (button?.label ?? '').trim();
  switch (layout.kind) {
    case 'labelOnly':
    case 'labelled':
    case 'inline':
      return label;
    case 'category':
      // The category line shows on large faces only.
      return tier === 'lg' ? `${layout.text.trim()} ${label}`.trim() : label;
    default:
      return '';
  }
}

export function warningBadge(cell: number): { size: number; inset: number } {
  return { size: Math.max(9, Math.round(cell * 0.12)), inset: Math.max(3, Math.round(cell * 0.06)) };
}

// Labels such as "2d 5h", "1h 5m" or "45m" are remaining times shown as a countdown.
export function parseRemainingTime(label: string): number | null {
  const m = /^(?:(\d+)d (\d+)h|(\d+)h (\d+)m|(\d+)m)$/.exec(label.trim());
  if (!m) return null;
  if (m[1] !== undefined) return Number(m[1]) * 86400 + Number(m[2]) * 3600;
  if (m[3] !== undefined) return Number(m[3]) * 3600 + Number(m[4]) * 60;
  return Number(m[5]) * 60;
}

export function formatRemaining(seconds: number): string {
  const minutes = Math.floor(Math.max(0, seconds) / 60);
  const days = Math.floor(minutes / 1440);
  const hours = Math.floor((minutes % 1440) / 60);
  const mins = minutes % 60;
  if (days >= 1) return `${days}d ${hours}h`;
  if (minutes < 60) return `${mins}m`;
  return `${Math.floor(minutes / 60)}h ${mins}m`;
}

// Category text of a cell when the action registry does not know the action.
export function fallbackCategoryKey(actionType: string): string | null {
  const table: Record<string, string> = {
    hotkey: 'actions.hotkey.label',
    text: 'actions.categories.input',
    launch: 'actions.categories.system',
    url: 'actions.categories.system',
    shell: 'actions.categories.system',
    openPath: 'actions.categories.system',
    shortcut: 'actions.shortcut.defaultLabel',
    media: 'actions.categories.media',
    obs: 'actions.categories.broadcast',
  };
  if (table[actionType]) return table[actionType];
  if (actionType.startsWith('com.vorpane.obs:')) return 'actions.categories.broadcast';
  if (actionType.startsWith('com.vorpane.discord:')) return 'actions.categories.discord';
  return null;
}

export const OTHER_CATEGORY_KEY = 'actions.categories.other';
export const OTHER_CATEGORY_DEFAULT = '기타';
