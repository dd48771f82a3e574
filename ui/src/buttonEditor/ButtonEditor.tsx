// The button editor in the cell's popover: the icon, the label, "Change action" and the action's own
// editor. Every valid change the user makes shows on the grid at once and is written shortly after;
// closing the editor writes a change still waiting. What an editor derives by itself before the
// user changes anything (a label or icon worked out on opening) is never written.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { t } from '../i18n';
import { emit, errorText, invoke } from '../lib/bridge';
import { useOwnedText } from '../lib/ownedText';
import type { ButtonDef } from '../lib/types';
import { track } from '../shell/analytics';
import { sonnerNotifier, type Notifier } from '../shell/notify';
import type { ShellStore } from '../shell/store';
import { useShell, useShellStore } from '../shell/useShell';
import {
  getAction,
  libraryVersion,
  resolveActionId,
  subscribeLibrary,
  type ActionDefinition,
  type EditorContext,
} from '../actions/library';
import { IconView } from '../icons/IconView';
import { IconPicker } from './IconPicker';
import { useObsCapability } from './obsCapability';
import {
  applyDraft,
  buildButton,
  DebouncedSaver,
  defaultLabelOf,
  editedKey,
  initialEditorState,
  storeStillHolds,
  type EditorState,
} from './editorModel';

let notifier: Notifier = sonnerNotifier;
export function setEditorNotifier(n: Notifier): void {
  notifier = n;
}

// Writes a button and tells the UI's lists to reload; a failure is shown and passed on.
export async function saveButton(store: ShellStore, button: ButtonDef): Promise<void> {
  if (!button.pageId) return;
  const known = Object.values(store.state.buttonsByPage).some((l) => l.some((b) => b.id === button.id));
  try {
    await invoke('upsert_button', { button });
  } catch (e) {
    notifier.show('error', errorText(e));
    throw e;
  }
  track('button_edited', { action_kind: button.actionType, op: known ? 'update' : 'create' });
  void emit('buttons-changed');
}

export function applyEditorDraft(store: ShellStore, pageId: string, draft: ButtonDef): void {
  const list = store.state.buttonsByPage[pageId] ?? [];
  const next = applyDraft(list, { ...draft, pageId });
  if (next !== list) store.setPageButtons(pageId, next);
}

type EditorProps = {
  pageId: string;
  position: number;
  existing: ButtonDef | undefined;
  initialAction: ActionDefinition | undefined;
  onRequestChangeAction: () => void;
};

function recordKey(b: ButtonDef | null): string {
  return b === null ? '' : JSON.stringify(b);
}

export function ButtonEditor({ pageId, position, existing, initialAction, onRequestChangeAction }: EditorProps) {
  const store = useShellStore();
  const shell = useShell();
  const obs = useObsCapability();
  useSyncExternalStore(subscribeLibrary, libraryVersion, libraryVersion);
  const [s, setS] = useState<EditorState>(() =>
    initialEditorState(existing, initialAction, (b) => resolveActionId(b.actionType, b.actionValue), t),
  );
  const def = s.actionId === null ? undefined : getAction(s.actionId);
  // Every version of the cell's button this editor knows as its own: the stored one its copy was made
  // from and each one it drafted since. Writes and the reloads after them may be answered late and
  // bring an older one of these back; only a version outside them came from elsewhere (a phone) and
  // replaces the copy.
  const ours = useRef(new Set(existing ? [editedKey(existing)] : []));
  const stored = useRef(existing !== undefined);
  // Counts the copies taken from elsewhere: a new one is drawn afresh, fields included.
  const [copy, setCopy] = useState(0);
  const saver = useMemo(
    () =>
      new DebouncedSaver(async (b) => {
        // Never written over a change the editor has not shown: the stored list is read first.
        const list = await invoke<ButtonDef[]>('list_buttons', { pageId: b.pageId }).catch(() => null);
        if (list && !storeStillHolds(list, b.id, b.position, stored.current, ours.current)) {
          await store.reloadButtons();
          return;
        }
        await saveButton(store, b);
        stored.current = true;
      }),
    [store],
  );
  const last = useRef<string | null>(null);
  const persisted = useRef(s.persisted);
  // Set by the user's own changes (a pick, the value, the label, the icon); until then every record
  // the editor builds is taken as what is stored.
  const touched = useRef(!s.skipFirstSave);
  const patch = (p: Partial<EditorState>) => setS((prev) => ({ ...prev, ...p }));
  const userPatch = (p: Partial<EditorState>) => {
    touched.current = true;
    patch(p);
  };

  useEffect(() => () => saver.flush(), [saver]);

  // The cell's button changed elsewhere: the editor shows the stored button and drops its own copy.
  useEffect(() => {
    if (existing === undefined || ours.current.has(editedKey(existing))) return;
    saver.cancel();
    ours.current = new Set([editedKey(existing)]);
    stored.current = true;
    persisted.current = true;
    touched.current = false;
    last.current = null;
    setS(initialEditorState(existing, undefined, (b) => resolveActionId(b.actionType, b.actionValue), t));
    setCopy((c) => c + 1);
  }, [existing]);

  // The cell's button deleted elsewhere: start over as an empty cell.
  useEffect(() => {
    if (existing === undefined && persisted.current && !saver.hasPending) {
      const here = store.state.buttonsByPage[pageId]?.some((b) => b.id === s.buttonId);
      if (!here) {
        persisted.current = false;
        stored.current = false;
        ours.current = new Set();
        touched.current = false;
        last.current = null;
        setS(initialEditorState(undefined, undefined, () => undefined, t));
      }
    }
  }, [existing]);

  const valid = def ? def.isValid(s.value) : false;
  const record = def && valid ? buildButton(s, def, existing?.pageId ?? pageId, position, t) : null;
  const key = recordKey(record);
  useEffect(() => {
    if (!touched.current) {
      last.current = key;
      return;
    }
    if (record === null || key === last.current) return;
    last.current = key;
    ours.current.add(editedKey(record));
    applyEditorDraft(store, record.pageId!, record);
    if (!persisted.current) {
      persisted.current = true;
      saver.now(record);
    } else {
      saver.later(record);
    }
  }, [key]);

  const ctx: EditorContext = {
    icon: s.icon,
    label: s.label,
    setLabel: (label) => patch({ label }),
    setSubLabel: (subLabel) => patch({ subLabel }),
    setIcon: (icon) => patch({ icon, naturalIcon: icon }),
    setNaturalIcon: (naturalIcon) => patch({ naturalIcon }),
    setToggleIcon: (toggleIcon) => patch({ toggleIcon }),
    getCapability: (name) =>
      name === 'shortcuts' ? { shortcuts: shell.shortcuts, error: shell.shortcutsError } : name === 'obs' ? obs : null,
  };
  // A kind the desktop offers no editor for (shell, macro, image): said, instead of an empty box.
  if (!def)
    return (
      <div className="button-editor is-empty muted" data-testid="button-editor">
        {t('buttonEditor.noEditor')}
      </div>
    );
  const Editor = def.Editor;
  const editable = def.iconEditable !== false;
  const naturalIcon = s.naturalIcon ?? def.defaultIcon;
  return (
    <div className="button-editor" data-testid="button-editor" data-action={def.id}>
      <div className="button-editor-top">
        <span className="muted">{t(def.label)}</span>
        <button type="button" className="small-button" onClick={onRequestChangeAction} data-testid="change-action">
          {t('buttonEditor.changeAction')}
        </button>
      </div>
      <div className="button-editor-head">
        {editable ? (
          <IconPicker
            icon={s.icon}
            defaultIcon={naturalIcon}
            onPick={(icon) => userPatch({ icon })}
            onReset={() => userPatch({ icon: naturalIcon })}
          />
        ) : (
          <IconView icon={s.icon} size={32} />
        )}
        <LabelField
          key={copy}
          value={s.label}
          placeholder={defaultLabelOf(def, t)}
          readOnly={!editable}
          onChange={(label) => userPatch({ label })}
        />
      </div>
      <div className="button-editor-action">
        <Editor key={copy} value={s.value} onChange={(value) => userPatch({ value })} ctx={ctx} />
      </div>
    </div>
  );
}

// Owns its text while focused and while an input method composes (see useOwnedText).
function LabelField({
  value,
  placeholder,
  readOnly,
  onChange,
}: {
  value: string;
  placeholder: string;
  readOnly: boolean;
  onChange: (v: string) => void;
}) {
  return (
    <input
      className="text-field label-field"
      data-testid="label-field"
      aria-label={t('buttonEditor.customLabel')}
      placeholder={placeholder}
      readOnly={readOnly}
      {...useOwnedText(value, onChange)}
    />
  );
}
