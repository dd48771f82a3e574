// Puts the button editor into the grid's cell popover, the action picker into its dialog, and the
// built-in actions into the library.
import './buttonEditor.css';
import { registerBuiltIns } from '../builtins/builtins';
import { registerCellEditor } from '../editor/editingController';
import { ActionPickerDialog } from './ActionPicker';
import { ButtonEditor } from './ButtonEditor';

export function installButtonEditor(): void {
  registerBuiltIns();
  registerCellEditor({
    // A new cell, page or picked action starts a fresh editor.
    editor: ({ pageId, position, button, pending, onRequestChangeAction }) => (
      <ButtonEditor
        key={`${pageId}:${position}:${pending?.id ?? ''}`}
        pageId={pageId}
        position={position}
        existing={button}
        initialAction={pending}
        onRequestChangeAction={onRequestChangeAction}
      />
    ),
    picker: (props) => <ActionPickerDialog {...props} />,
  });
}
