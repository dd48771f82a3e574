// Puts the button editor into the grid's cell popover and the built-in actions into the library.
import './buttonEditor.css';
import { registerBuiltIns } from '../actions/builtins';
import { registerCellEditor } from '../editor/editingController';
import { CellEditorView } from './ButtonEditor';

export function installButtonEditor(): void {
  registerBuiltIns();
  registerCellEditor(({ pageId, position, button }) => (
    <CellEditorView key={`${pageId}:${position}`} pageId={pageId} position={position} button={button} />
  ));
}
