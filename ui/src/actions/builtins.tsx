// The ten built-in actions: their definitions and their small editors, registered after the seven
// categories when the page loads.
import { useEffect, useRef, useState } from 'react';
import * as Dialog from '@radix-ui/react-dialog';
import { Glyph } from '../icons/Glyph';
import { normalizeAppIcon } from '../icons/normalizeAppIcon';
import { t } from '../i18n';
import { invoke, listen, type Unlisten } from '../lib/bridge';
import { currentKeyPlatform, keyCaps } from '../shell/keySymbols';
import type { ShortcutInfo } from '../lib/types';
import { comboFromPress, isPressableHotkey } from './hotkeyKeys';
import {
  addAction, addCategory, type ActionDefinition, type ActionEditorProps, type ShortcutsCapability,
} from './library';
import { elementTreeBuiltIns } from './builtinViews';
import { lastSegment } from './values';

const phosphor = (name: string) => `phosphor:${name}`;
const notEmpty = (v: string) => v.trim() !== '';

function windows(): boolean {
  return currentKeyPlatform() === 'windows';
}

function Row({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <label className="field-row">
      <span className="field-label">{label}</span>
      {children}
    </label>
  );
}

// Hotkey recorder: focus records, the web view's key presses and the desktop's own capture both
// set the value. While recording, key presses are taken before anything else on the page sees them
// (the grid would otherwise delete, copy or move on Backspace, Ctrl+C or the arrows, and Escape would
// close the popover), and recording never ends on a value the hotkey action cannot press.
function HotkeyEditor({ value, onChange, ctx }: ActionEditorProps) {
  const [recording, setRecording] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const before = useRef(value);
  const current = useRef(value);
  current.current = value;
  const change = (v: string) => {
    current.current = v;
    onChange(v);
  };
  useEffect(() => ctx.setNaturalIcon(phosphor('Command')), []);
  useEffect(() => {
    if (!recording) return;
    let un: Unlisten | null = null;
    let live = true;
    void invoke('set_recording_hotkey', { active: true }).catch(() => {});
    void listen<string>('hotkey-system-capture', (combo) => {
      if (typeof combo === 'string' && combo !== '') change(combo);
      box.current?.blur();
    }).then((u) => (live ? (un = u) : u()));
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.type === 'keydown') {
        if (e.key === 'Escape') {
          change(before.current);
          box.current?.blur();
          return;
        }
        const combo = comboFromPress(e);
        if (combo !== null) change(combo);
      } else if (!e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey) {
        box.current?.blur();
      }
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('keyup', onKey, true);
    return () => {
      live = false;
      un?.();
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('keyup', onKey, true);
      void invoke('set_recording_hotkey', { active: false }).catch(() => {});
    };
  }, [recording]);
  const caps = value.trim() === '' ? [] : keyCaps(value.trim(), currentKeyPlatform());
  return (
    <div className="field-row">
      <span className="field-label">{t('actions.hotkey.label')}</span>
      <div
        ref={box}
        tabIndex={0}
        role="textbox"
        aria-label={t('actions.hotkey.label')}
        data-testid="hotkey-recorder"
        className={`hotkey-box ${recording ? 'is-recording' : ''}`}
        onMouseDown={(e) => {
          e.preventDefault();
          box.current?.focus();
        }}
        onFocus={() => {
          before.current = current.current;
          setRecording(true);
        }}
        onBlur={() => {
          if (current.current !== before.current && !isPressableHotkey(current.current)) change(before.current);
          setRecording(false);
        }}
      >
        {caps.length > 0 ? caps.map((c, i) => <kbd key={i} className="key-cap">{c}</kbd>) : !recording && (
          <span className="hotkey-empty"><Glyph name="Plus" size={12} /> {t('actions.hotkey.empty')}</span>
        )}
        {recording && <span className="hotkey-recording">{t('actions.hotkey.recording')}<span className="dots">…</span></span>}
      </div>
    </div>
  );
}

// Installed applications with their small icons, loaded once for the page and shared.
export type AppEntry = { name: string; path: string; icon: string | null };
let appsLoad: Promise<AppEntry[]> | null = null;
export function assetUrl(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`;
}
export function loadApps(): Promise<AppEntry[]> {
  appsLoad ??= (async () => {
    try {
      const apps = await invoke<Array<{ name: string; path: string }>>('list_installed_apps');
      const icons = await invoke<Array<string | null>>('extract_app_icon_paths', { paths: apps.map((a) => a.path), size: 96 }).catch(() => []);
      return apps.map((a, i) => ({ ...a, icon: icons[i] ? assetUrl(icons[i]!) : null }));
    } catch {
      return [];
    }
  })();
  return appsLoad;
}
export function resetAppsForTests(): void {
  appsLoad = null;
}
export function appDisplayName(path: string, apps: AppEntry[]): string {
  return apps.find((a) => a.path === path)?.name ?? lastSegment(path).replace(/\.(app|desktop)$/i, '');
}

function LaunchEditor({ value, onChange, ctx }: ActionEditorProps) {
  const [apps, setApps] = useState<AppEntry[] | null>(null);
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  const busy = useRef(false);
  useEffect(() => {
    let live = true;
    void loadApps().then((a) => live && setApps(a));
    return () => {
      live = false;
    };
  }, []);
  const list = apps ?? [];
  const q = search.trim().toLowerCase();
  const shown = list.filter((a) => a.name.toLowerCase().includes(q));
  const pick = async (path: string) => {
    if (busy.current) return;
    busy.current = true;
    try {
      let icon: string | null = null;
      try {
        icon = await normalizeAppIcon(await invoke<string>('extract_app_icon', { path, size: 512 }));
      } catch {
        icon = null;
      }
      onChange(path);
      const known = list.find((a) => a.path === path);
      if (known) ctx.setLabel(known.name);
      if (icon) ctx.setIcon(icon);
      setOpen(false);
    } finally {
      busy.current = false;
    }
  };
  const browse = async () => {
    const chosen = await invoke<string | null>('plugin:dialog|open', {
      options: {
        title: t('appPicker.dialogTitle'), defaultPath: '/usr/share/applications', multiple: false, directory: false,
        filters: [{ name: 'App', extensions: ['desktop'] }, { name: 'All files', extensions: ['*'] }],
      },
    }).catch(() => null);
    if (typeof chosen === 'string' && chosen !== '') await pick(chosen);
  };
  const current = list.find((a) => a.path === value);
  return (
    <div className="field-row">
      <span className="field-label">{t('actions.launch.pickerRow')}</span>
      <Dialog.Root open={open} onOpenChange={(o) => { setOpen(o); if (!o) setSearch(''); }}>
        <Dialog.Trigger asChild>
          <button type="button" className="picker-button" data-testid="app-picker">
            {current?.icon && <img src={current.icon} width={16} height={16} alt="" />}
            <span>{value.trim() !== '' ? appDisplayName(value, list) : t('actions.launch.pickerPlaceholder')}</span>
          </button>
        </Dialog.Trigger>
        <Dialog.Portal>
          <Dialog.Overlay className="dialog-overlay" />
          <Dialog.Content className="dialog app-picker" style={{ width: 380, height: '70vh' }} aria-describedby={undefined}>
            <Dialog.Title className="sr-only">{t('appPicker.dialogTitle')}</Dialog.Title>
            <div className="app-picker-head">
              <input autoFocus className="text-field" value={search} placeholder={t('appPicker.searchPlaceholder')} onChange={(e) => setSearch(e.target.value)}
                onKeyDown={(e) => { if (e.key === 'Enter' && shown[0]) void pick(shown[0].path); }} />
              <button type="button" className="small-button" onClick={() => void browse()}>{t('appPicker.browseFile')}</button>
            </div>
            <div className="app-list">
              {apps === null ? <div className="muted">{t('appPicker.loading')}</div>
                : shown.length === 0 ? <div className="muted">{t('appPicker.empty')}</div>
                : shown.map((a) => (
                  <button type="button" key={a.path} className={`app-row ${a.path === value ? 'is-active' : ''}`} onClick={() => void pick(a.path)}>
                    {a.icon ? <img src={a.icon} width={24} height={24} alt="" /> : <span className="app-icon-blank" />}
                    <span>{a.name}</span>
                  </button>
                ))}
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </div>
  );
}

function ShortcutEditor({ value, onChange, ctx }: ActionEditorProps) {
  const cap = ctx.getCapability('shortcuts') as ShortcutsCapability | null;
  const list: ShortcutInfo[] | null = windows() ? [] : cap?.shortcuts ?? null;
  const choose = (name: string) => {
    if (name === '' || name === value) return;
    onChange(name);
    ctx.setLabel(name);
    ctx.setIcon(`shortcut:${list?.find((s) => s.name === name)?.color ?? ''}`);
  };
  return (
    <Row label={t('actions.shortcut.pickerRow')}>
      <select className="text-field" value={value} onChange={(e) => choose(e.target.value)}>
        {list === null ? <option disabled value="">{t('actions.shortcut.loading')}</option>
          : list.length === 0 ? <option disabled value="">{t('actions.shortcut.empty')}</option>
          : <>
            <option disabled value="">{t('actions.shortcut.pickerPlaceholder')}</option>
            {list.map((s) => <option key={s.name} value={s.name}>{s.name}</option>)}
          </>}
      </select>
      {cap?.error && <div className="field-error">{cap.error}</div>}
    </Row>
  );
}

const empty = () => '';
function def(d: Omit<ActionDefinition, 'description' | 'iconEditable' | 'createDefault' | 'isValid'> & Partial<ActionDefinition>): ActionDefinition {
  return { description: `actions.${d.id}.description`, iconEditable: true, createDefault: empty, isValid: notEmpty, ...d };
}

export const BUILTIN_CATEGORIES = [
  { id: 'input', label: 'actions.categories.input', icon: 'Keyboard' },
  { id: 'system', label: 'actions.categories.system', icon: 'Desktop' },
  { id: 'media', label: 'actions.categories.media', icon: 'MusicNote' },
  { id: 'automation', label: 'actions.categories.automation', icon: 'Lightning' },
  { id: 'ai-usage', label: 'actions.categories.aiUsage', icon: 'ChartBar' },
  { id: 'broadcast', label: 'actions.categories.broadcast', icon: 'VideoCamera' },
  { id: 'discord', label: 'actions.categories.discord', icon: 'DiscordLogo' },
];

export function builtInDefinitions(): ActionDefinition[] {
  const trees = elementTreeBuiltIns();
  return [
    def({ id: 'hotkey', wireType: 'hotkey', category: 'input', order: 10, label: 'actions.hotkey.label', pickerIcon: 'Command',
      defaultIcon: phosphor('Command'), defaultLabel: 'actions.hotkey.defaultLabel', isValid: isPressableHotkey, Editor: HotkeyEditor }),
    def({ id: 'launch', wireType: 'launch', category: 'system', order: 30, label: 'actions.launch.label', pickerIcon: 'SquaresFour',
      defaultIcon: phosphor('SquaresFour'), defaultLabel: 'actions.launch.defaultLabel', Editor: LaunchEditor }),
    ...trees.media,
    trees.openFile,
    trees.openFolder,
    // Apple Shortcuts run only on macOS: stored buttons still open, the picker offers it nowhere else.
    def({ id: 'shortcut', wireType: 'shortcut', category: 'automation', order: 60, label: 'actions.shortcut.label', pickerIcon: 'Stack',
      offered: currentKeyPlatform() === 'mac',
      defaultIcon: 'shortcut:', defaultLabel: 'actions.shortcut.defaultLabel', Editor: ShortcutEditor }),
    trees.text,
    trees.url,
  ];
}

let registered = false;
export function registerBuiltIns(): void {
  if (registered) return;
  registered = true;
  for (const c of BUILTIN_CATEGORIES) addCategory(c);
  for (const d of builtInDefinitions()) addAction(d);
}


