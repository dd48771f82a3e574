// The action library: categories and action definitions in registration order, a version counter
// that every change raises, and the mapping from a stored button back to the definition editing it.
import type { ComponentType } from 'react';
import type { ButtonDef, ShortcutInfo } from '../lib/types';
import { createListeners } from '../lib/listeners';
import { fallbackCategoryKey } from '../faces/faceLayout';

export type ActionCategory = { id: string; label: string; icon: string };

// What an action's own editor may do to the button around it.
export type EditorContext = {
  icon: string | null;
  label: string;
  setLabel: (label: string) => void;
  setSubLabel: (subLabel: string) => void;
  setIcon: (icon: string | null) => void;
  setNaturalIcon: (icon: string | null) => void;
  setToggleIcon: (icon: string | null) => void;
  getCapability: (name: string) => unknown;
};

export type ShortcutsCapability = { shortcuts: ShortcutInfo[] | null; error: string | null };

export type ActionEditorProps = { value: string; onChange: (value: string) => void; ctx: EditorContext };

export type ActionDefinition = {
  id: string;
  wireType?: string;
  category: string;
  label: string;
  description: string;
  pickerIcon: string;
  defaultIcon: string;
  defaultToggleIcon?: string;
  defaultLabel?: string;
  iconEditable?: boolean;
  // False for an action this desktop cannot run: stored buttons of it still open in the editor, but
  // the picker does not offer it.
  offered?: boolean;
  order?: number;
  createDefault: () => string;
  isValid: (value: string) => boolean;
  matchesValue?: (value: string) => boolean;
  Editor: ComponentType<ActionEditorProps>;
};

const categories = new Map<string, ActionCategory>();
const actions = new Map<string, ActionDefinition>();
const changes = createListeners('[registry] subscriber threw:');
const changed = changes.notify;

// Map.set on a present key keeps its first position, which is what replacement should do.
export function addCategory(c: ActionCategory): void {
  categories.set(c.id, c);
  changed();
}
export function addAction(d: ActionDefinition): void {
  actions.set(d.id, d);
  changed();
}
export function removeAction(id: string): boolean {
  const had = actions.delete(id);
  if (had) changed();
  return had;
}
export function getAction(id: string): ActionDefinition | undefined {
  return actions.get(id);
}
export function getCategory(id: string): ActionCategory | undefined {
  return categories.get(id);
}
export function listCategories(): ActionCategory[] {
  return [...categories.values()];
}
export function listActions(): ActionDefinition[] {
  const key = (d: ActionDefinition) => d.order ?? Number.MAX_SAFE_INTEGER;
  return [...actions.values()].sort((a, b) => key(a) - key(b));
}
export const subscribeLibrary = changes.subscribe;
export const libraryVersion = changes.version;

// Empties the library; for tests.
export function resetLibrary(): void {
  categories.clear();
  actions.clear();
  changed();
}

export function resolveActionId(actionType: string, actionValue: string): string | undefined {
  for (const d of listActions()) {
    if (d.wireType !== undefined && d.wireType === actionType && d.matchesValue?.(actionValue)) return d.id;
  }
  return actions.has(actionType) ? actionType : undefined;
}

export function categoryKeyOf(d: ActionDefinition): string | null {
  return categories.get(d.category)?.label ?? null;
}

export function computeButtonMeta(b: Pick<ButtonDef, 'actionType' | 'actionValue'>): {
  categoryKey: string | null;
  missingPlugin: boolean;
} {
  const id = resolveActionId(b.actionType, b.actionValue);
  const d = id === undefined ? undefined : actions.get(id);
  if (d) return { categoryKey: categoryKeyOf(d), missingPlugin: false };
  const key = fallbackCategoryKey(b.actionType);
  return { categoryKey: key, missingPlugin: key === null };
}

export async function recomputeAllButtonMeta(
  buttons: ButtonDef[],
  save: (b: ButtonDef) => Promise<unknown>,
): Promise<number> {
  let n = 0;
  for (const b of buttons) {
    const meta = computeButtonMeta(b);
    if (meta.categoryKey === (b.categoryKey ?? null) && meta.missingPlugin === (b.missingPlugin ?? false)) continue;
    try {
      await save({ ...b, ...meta });
      n += 1;
    } catch (e) {
      console.error(`[recompute] failed for ${b.id}:`, e);
    }
  }
  return n;
}
