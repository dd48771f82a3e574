// The action picker, a dialog of its own: categories that have actions on the left, their actions on
// the right. The arrow keys move through a column, Tab between the two, Enter picks.
import { useState, useSyncExternalStore } from 'react';
import * as Dialog from '@radix-ui/react-dialog';
import { Glyph } from '../icons/Glyph';
import { IconView } from '../icons/IconView';
import { t } from '../i18n';
import type { ActionPickerProps } from '../editor/editingController';
import {
  libraryVersion,
  listActions,
  listCategories,
  subscribeLibrary,
  type ActionDefinition,
} from '../actions/library';

export function pickerSections(): Array<{ id: string; label: string; actions: ActionDefinition[] }> {
  const all = listActions().filter((a) => a.offered !== false);
  return listCategories()
    .map((c) => ({ id: c.id, label: c.label, actions: all.filter((a) => a.category === c.id) }))
    .filter((s) => s.actions.length > 0);
}

function PickerIcon({ icon }: { icon: string }) {
  if (icon.startsWith('asset:') || icon.startsWith('data:') || icon.startsWith('https:'))
    return <IconView icon={icon} size={18} />;
  return <Glyph name={icon} size={18} />;
}

// Up and Down move the focus to the previous or next button of the same column.
function moveInColumn(e: React.KeyboardEvent<HTMLDivElement>) {
  if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
  const items = [...e.currentTarget.querySelectorAll<HTMLButtonElement>('button')];
  const i = items.indexOf(document.activeElement as HTMLButtonElement);
  if (i < 0) return;
  e.preventDefault();
  items[Math.max(0, Math.min(items.length - 1, i + (e.key === 'ArrowDown' ? 1 : -1)))]?.focus();
}

export function ActionPickerDialog({ open, onPick, onClose, returnFocus }: ActionPickerProps) {
  return (
    <Dialog.Root open={open} onOpenChange={(o) => !o && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content
          className="dialog action-picker-dialog"
          style={{ width: 320, height: 340 }}
          aria-describedby={undefined}
          data-testid="action-picker-dialog"
          data-own-arrows=""
          onCloseAutoFocus={(e) => {
            e.preventDefault();
            returnFocus();
          }}
        >
          <Dialog.Title className="dialog-title">{t('buttonEditor.selectAction')}</Dialog.Title>
          <ActionPicker onPick={onPick} />
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function ActionPicker({ onPick }: { onPick: (d: ActionDefinition) => void }) {
  useSyncExternalStore(subscribeLibrary, libraryVersion, libraryVersion);
  const [chosen, setChosen] = useState('all');
  const sections = pickerSections();
  if (sections.length === 0) return <div className="action-picker muted">{t('actionLibrary.noResults')}</div>;
  const active = sections.some((s) => s.id === chosen) ? chosen : 'all';
  const shown = active === 'all' ? sections : sections.filter((s) => s.id === active);
  return (
    <div className="action-picker" data-testid="action-picker">
      <div className="picker-categories" role="group" onKeyDown={moveInColumn}>
        {[{ id: 'all', label: 'actionLibrary.allCategories' }, ...sections].map((c) => (
          <button
            type="button"
            key={c.id}
            className={`picker-category ${active === c.id ? 'is-active' : ''}`}
            onClick={() => setChosen(c.id)}
          >
            {t(c.label)}
          </button>
        ))}
      </div>
      <div className="picker-actions" onKeyDown={moveInColumn}>
        {shown.map((s) => (
          <div key={s.id} className="picker-section">
            <div className="picker-heading">{t(s.label)}</div>
            {s.actions.map((a) => (
              <button type="button" key={a.id} className="picker-row" data-action={a.id} onClick={() => onPick(a)}>
                <PickerIcon icon={a.pickerIcon} />
                <span>{t(a.label)}</span>
              </button>
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}
