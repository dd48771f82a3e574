// Dialogs that other parts of the UI provide (settings, admin panel, sign-in, plug-in approval,
// action picker) register here; the shell mounts them with the views that hold them. They register
// after the first view has shown, so the slots re-render when one arrives.
import { useSyncExternalStore, type ComponentType } from 'react';

export type DialogSlot = 'settings' | 'admin' | 'claudeLogin' | 'pluginApproval' | 'actionPicker' | 'updateCard';

const slots = new Map<DialogSlot, ComponentType>();
const listeners = new Set<() => void>();
let version = 0;

export function registerDialog(slot: DialogSlot, component: ComponentType | null): void {
  if (component) slots.set(slot, component);
  else slots.delete(slot);
  version++;
  for (const l of [...listeners]) l();
}

export function dialogFor(slot: DialogSlot): ComponentType | null {
  return slots.get(slot) ?? null;
}

// Re-renders the caller whenever a slot is filled or emptied.
export function useDialogSlots(): number {
  return useSyncExternalStore(
    (cb) => {
      listeners.add(cb);
      return () => listeners.delete(cb);
    },
    () => version,
    () => version,
  );
}
