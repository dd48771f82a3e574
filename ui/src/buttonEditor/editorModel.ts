// The button editor's state and its saving: the initial state for a cell, the button record built
// from it, the optimistic grid update, and a debounced saver that writes a pending change when the
// editor closes instead of dropping it.
import type { ActionDefinition } from '../actions/library';
import { categoryKeyOf } from '../actions/library';
import type { ButtonDef } from '../lib/types';

export type EditorState = {
  actionId: string | null;
  value: string;
  label: string;
  subLabel: string;
  icon: string | null;
  toggleIcon: string | null;
  naturalIcon: string | null;
  buttonId: string;
  persisted: boolean;
  skipFirstSave: boolean;
};

type Translate = (key: string) => string;

export function newButtonId(): string {
  return typeof crypto !== 'undefined' && 'randomUUID' in crypto
    ? crypto.randomUUID()
    : 'xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx'.replace(/x/g, () => Math.floor(Math.random() * 16).toString(16));
}

export function defaultLabelOf(d: ActionDefinition, t: Translate): string {
  return t(d.defaultLabel ?? d.label);
}

export function initialEditorState(
  existing: ButtonDef | undefined,
  picked: ActionDefinition | undefined,
  resolve: (b: ButtonDef) => string | undefined,
  t: Translate,
): EditorState {
  if (picked) {
    return {
      actionId: picked.id,
      value: picked.createDefault(),
      label: defaultLabelOf(picked, t),
      subLabel: '',
      icon: picked.defaultIcon,
      naturalIcon: picked.defaultIcon,
      toggleIcon: picked.defaultToggleIcon ?? null,
      buttonId: existing?.id ?? newButtonId(),
      persisted: existing !== undefined,
      skipFirstSave: false,
    };
  }
  if (existing) {
    return {
      actionId: resolve(existing) ?? null,
      value: existing.actionValue,
      label: existing.label,
      subLabel: existing.subLabel ?? '',
      icon: existing.icon,
      toggleIcon: existing.toggleIcon ?? null,
      naturalIcon: null,
      buttonId: existing.id,
      persisted: true,
      skipFirstSave: true,
    };
  }
  return {
    actionId: null,
    value: '',
    label: '',
    subLabel: '',
    icon: null,
    toggleIcon: null,
    naturalIcon: null,
    buttonId: newButtonId(),
    persisted: false,
    skipFirstSave: true,
  };
}

export function buildButton(
  s: EditorState,
  d: ActionDefinition,
  pageId: string,
  position: number,
  t: Translate,
): ButtonDef {
  const label = s.label.trim() === '' ? defaultLabelOf(d, t) : s.label.trim();
  return {
    id: s.buttonId,
    pageId,
    position,
    label,
    ...(s.subLabel !== '' ? { subLabel: s.subLabel } : {}),
    icon: s.icon,
    toggleIcon: s.toggleIcon,
    actionType: d.wireType ?? d.id,
    actionValue: s.value.trim(),
    showLabel: false,
    categoryKey: categoryKeyOf(d),
    missingPlugin: false,
  };
}

// What of a stored button the editor shows and writes: two records that agree here are the same edit.
export function editedKey(b: ButtonDef | undefined | null): string {
  if (!b) return '';
  return JSON.stringify([
    b.pageId ?? null,
    b.position,
    b.label,
    b.subLabel ?? '',
    b.icon,
    b.toggleIcon ?? null,
    b.actionType,
    b.actionValue,
  ]);
}

// Whether the stored buttons still hold a version this editor knows (`ours`: the one it was made
// from and every one it drafted since): false when something else changed that button or put one in
// the cell. `stored` is whether the button was ever written; a missing one was then deleted elsewhere.
export function storeStillHolds(
  list: ButtonDef[],
  id: string,
  position: number,
  stored: boolean,
  ours: ReadonlySet<string>,
): boolean {
  const mine = list.find((b) => b.id === id);
  if (list.some((b) => b.position === position && b.id !== id)) return false;
  if (!mine) return !stored;
  return ours.has(editedKey(mine));
}

// The grid's list after a draft: appended when new, replaced unless nothing visible changed.
export function applyDraft(list: ButtonDef[], draft: ButtonDef): ButtonDef[] {
  const i = list.findIndex((b) => b.id === draft.id);
  if (i < 0) return [...list, draft];
  const old = list[i];
  const same =
    old.label === draft.label &&
    (old.subLabel ?? '') === (draft.subLabel ?? '') &&
    old.icon === draft.icon &&
    old.actionType === draft.actionType &&
    old.actionValue === draft.actionValue &&
    old.position === draft.position &&
    old.showLabel === draft.showLabel;
  if (same) return list;
  const next = [...list];
  next[i] = draft;
  return next;
}

// Writes one draft at a time, in the order they were made: a new button's is written at once, later
// ones 400 ms after the last change. A draft made while a write is under way waits for it, replacing
// any draft waiting before it, so the newest draft is always the last one written and an answer that
// comes late can never be followed by an older write.
export class DebouncedSaver {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private pending: ButtonDef | null = null;
  private queued: ButtonDef | null = null;
  private running: Promise<void> | null = null;

  constructor(
    private save: (b: ButtonDef) => Promise<unknown>,
    private delayMs = 400,
  ) {}

  now(b: ButtonDef): void {
    this.stopTimer();
    this.pending = null;
    this.write(b);
  }
  later(b: ButtonDef): void {
    this.stopTimer();
    this.pending = b;
    this.timer = setTimeout(() => this.flush(), this.delayMs);
  }
  flush(): void {
    const b = this.pending;
    this.stopTimer();
    this.pending = null;
    if (b) this.write(b);
  }
  // Drops the drafts not yet begun; a write under way still ends.
  cancel(): void {
    this.stopTimer();
    this.pending = null;
    this.queued = null;
  }
  get hasPending(): boolean {
    return this.pending !== null || this.queued !== null || this.running !== null;
  }
  // Settles once every write begun or queued has ended.
  idle(): Promise<void> {
    return this.running ?? Promise.resolve();
  }

  private write(b: ButtonDef): void {
    this.queued = b;
    this.running ??= this.drain();
  }
  private async drain(): Promise<void> {
    for (let b = this.queued; b !== null; b = this.queued) {
      this.queued = null;
      await this.save(b).catch(() => {});
    }
    this.running = null;
  }
  private stopTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
