// Dialogs that other parts of the UI provide (settings, admin panel, sign-in, plug-in approval,
// action picker) register here; the shell mounts them with the views that hold them. They register
// after the first view has shown, so the slots re-render when one arrives.
import { useSyncExternalStore, type ComponentType } from 'react';
import { createListeners } from '../lib/listeners';

export type DialogSlot = 'settings' | 'admin' | 'claudeLogin' | 'pluginApproval' | 'actionPicker' | 'updateCard';

const slots = new Map<DialogSlot, ComponentType>();
const changes = createListeners();

export function registerDialog(slot: DialogSlot, component: ComponentType | null): void {
  if (component) slots.set(slot, component);
  else slots.delete(slot);
  changes.notify();
}

export function dialogFor(slot: DialogSlot): ComponentType | null {
  return slots.get(slot) ?? null;
}

// Re-renders the caller whenever a slot is filled or emptied.
export function useDialogSlots(): number {
  return useSyncExternalStore(changes.subscribe, changes.version, changes.version);
}
