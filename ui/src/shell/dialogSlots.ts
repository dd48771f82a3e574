// Dialogs that other parts of the UI provide (settings, admin panel, sign-in, plug-in approval,
// action picker) register here; the shell mounts them with the views that hold them.
import type { ComponentType } from 'react';

export type DialogSlot = 'settings' | 'admin' | 'claudeLogin' | 'pluginApproval' | 'actionPicker' | 'updateCard';

const slots = new Map<DialogSlot, ComponentType>();

export function registerDialog(slot: DialogSlot, component: ComponentType | null): void {
  if (component) slots.set(slot, component);
  else slots.delete(slot);
}

export function dialogFor(slot: DialogSlot): ComponentType | null {
  return slots.get(slot) ?? null;
}
