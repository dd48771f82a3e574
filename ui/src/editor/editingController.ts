// Where a selected cell's editor comes from: the button editor and action picker register their
// content here; the grid opens it in a 240-pixel popover beside the selected cell.
import type { ReactNode } from 'react';
import type { ButtonDef } from '../lib/types';

export type CellEditorProps = { pageId: string; position: number; button: ButtonDef | undefined; close: () => void };
export type CellEditor = (props: CellEditorProps) => ReactNode;

let current: CellEditor | null = null;

export function registerCellEditor(editor: CellEditor | null): void {
  current = editor;
}

export function cellEditor(): CellEditor | null {
  return current;
}
