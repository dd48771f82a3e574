// Where a selected cell's editing comes from: the button editor registers the popover content shown
// beside a cell holding a button (or one with a freshly picked action), and the action picker, a
// dialog of its own for an empty cell or "Change action". The grid decides which of the two shows.
import type { ReactNode } from 'react';
import type { ActionDefinition } from '../actions/library';
import type { ButtonDef } from '../lib/types';

export type CellEditorProps = {
  pageId: string;
  position: number;
  button: ButtonDef | undefined;
  pending: ActionDefinition | undefined;
  onRequestChangeAction: () => void;
};
export type ActionPickerProps = {
  open: boolean;
  onPick: (d: ActionDefinition) => void;
  onClose: () => void;
  // Where the focus goes when the dialog closes: back to the cell it was opened for.
  returnFocus: () => void;
};

export type CellEditing = {
  editor: (props: CellEditorProps) => ReactNode;
  picker: (props: ActionPickerProps) => ReactNode;
};

let current: CellEditing | null = null;

export function registerCellEditor(editing: CellEditing | null): void {
  current = editing;
}

export function cellEditing(): CellEditing | null {
  return current;
}

// What a selected cell shows: a picked action or a button opens the editor; an empty cell, or a
// request to change the action, the picker. Read from the current list, so a cell filled by a paste
// or a duplicate shows the editor.
export type EditingMode = 'none' | 'picker' | 'editor';
export function editingMode(position: number, hasButton: boolean, pending: boolean, changing: boolean): EditingMode {
  if (position < 0) return 'none';
  if (pending) return 'editor';
  if (changing || !hasButton) return 'picker';
  return 'editor';
}
