// The action picker: categories that have actions on the left, their actions on the right.
import { useState, useSyncExternalStore } from 'react';
import { Glyph } from '../icons/Glyph';
import { IconView } from '../icons/IconView';
import { t } from '../i18n';
import { libraryVersion, listActions, listCategories, subscribeLibrary, type ActionDefinition } from '../actions/library';

export function pickerSections(): Array<{ id: string; label: string; actions: ActionDefinition[] }> {
  const all = listActions();
  return listCategories()
    .map((c) => ({ id: c.id, label: c.label, actions: all.filter((a) => a.category === c.id) }))
    .filter((s) => s.actions.length > 0);
}

function PickerIcon({ icon }: { icon: string }) {
  if (icon.startsWith('asset:') || icon.startsWith('data:') || icon.startsWith('https:')) return <IconView icon={icon} size={18} />;
  return <Glyph name={icon} size={18} />;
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
      <div className="picker-categories">
        {[{ id: 'all', label: 'actionLibrary.allCategories' }, ...sections].map((c) => (
          <button type="button" key={c.id} className={`picker-category ${active === c.id ? 'is-active' : ''}`} onClick={() => setChosen(c.id)}>
            {t(c.label)}
          </button>
        ))}
      </div>
      <div className="picker-actions">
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
