// The three widgets only the built-in actions may use (key recorder, application picker, shortcut
// picker) and the renderer that draws them next to the public kinds.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import * as Dialog from '@radix-ui/react-dialog';
import { Glyph } from '../icons/Glyph';
import { normalizeAppIcon } from '../icons/normalizeAppIcon';
import { t } from '../i18n';
import { invoke, listen, type Unlisten } from '../lib/bridge';
import { currentKeyPlatform, keyCaps } from '../shell/keySymbols';
import type { ShortcutInfo } from '../lib/types';
import { renderFields, type RendererContext } from './FieldRenderer';
import type { Descriptor } from './schema';
import { comboFromPress, isPressableHotkey } from '../actions/hotkeyKeys';
import { lastSegment } from '../actions/values';

// What the built-in editor adds to the renderer context: the shortcut list and the button's label and icon.
export type BuiltInWidgetHost = {
  shortcuts: ShortcutInfo[] | null;
  shortcutsError: string | null;
  setLabel: (text: string) => void;
  setIcon: (icon: string) => void;
};
type WidgetProps = {
  value: string;
  onChange: (v: string) => void;
  label: string;
  placeholder: string;
  ctx: BuiltInWidgetHost;
};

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
// How the desktop's capture stands: the command answers once it records (or fails); a desktop that
// asks the user first says so meanwhile, and says when it ends a capture.
type CaptureState = 'asking' | 'recording' | 'refused' | 'lost';

function HotkeyRecorder({ value, onChange, label, placeholder }: WidgetProps) {
  const [recording, setRecording] = useState(false);
  const [capture, setCapture] = useState<CaptureState>('recording');
  const box = useRef<HTMLDivElement>(null);
  const before = useRef(value);
  const current = useRef(value);
  current.current = value;
  const change = (v: string) => {
    current.current = v;
    onChange(v);
  };
  useEffect(() => {
    if (!recording) return;
    const uns: Unlisten[] = [];
    let live = true;
    const keep = (u: Unlisten) => (live ? uns.push(u) : u());
    setCapture('recording');
    void Promise.all([
      listen<string>('hotkey-system-capture', (combo) => {
        if (typeof combo === 'string' && combo !== '') change(combo);
        box.current?.blur();
      }).then(keep),
      listen<string>('hotkey-capture-state', (state) => {
        if (live && (state === 'asking' || state === 'lost')) setCapture(state);
      }).then(keep),
    ]).then(() => {
      if (!live) return;
      invoke('set_recording_hotkey', { active: true }).then(
        () => live && setCapture('recording'),
        () => live && setCapture('refused'),
      );
    });
    // Only the release of a key pressed while recording ends it: the Tab that brought the focus
    // here is released after recording has begun.
    const down = new Set<string>();
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.type === 'keydown') {
        down.add(e.code);
        if (e.key === 'Escape') {
          change(before.current);
          box.current?.blur();
          return;
        }
        const combo = comboFromPress(e);
        if (combo !== null) change(combo);
      } else if (down.delete(e.code) && !e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey) {
        box.current?.blur();
      }
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('keyup', onKey, true);
    return () => {
      live = false;
      uns.forEach((u) => u());
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('keyup', onKey, true);
      void invoke('set_recording_hotkey', { active: false }).catch(() => {});
    };
  }, [recording]);
  const caps = value.trim() === '' ? [] : keyCaps(value.trim(), currentKeyPlatform());
  return (
    <div className="field-row">
      <span className="field-label">{label}</span>
      <div
        ref={box}
        tabIndex={0}
        role="textbox"
        aria-label={label}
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
        {caps.length > 0
          ? caps.map((c, i) => (
              <kbd key={i} className="key-cap">
                {c}
              </kbd>
            ))
          : !recording && (
              <span className="hotkey-empty">
                <Glyph name="Plus" size={12} /> {placeholder}
              </span>
            )}
        {recording && (capture === 'recording' || capture === 'asking') && (
          <span className="hotkey-recording" role="status">
            {t(capture === 'asking' ? 'actions.hotkey.asking' : 'actions.hotkey.recording')}
            <span className="dots">…</span>
          </span>
        )}
        {recording && (capture === 'refused' || capture === 'lost') && (
          <span className="hotkey-refused" role="status">
            {t(capture === 'refused' ? 'actions.hotkey.refused' : 'actions.hotkey.lost')}
          </span>
        )}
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
      const icons = await invoke<Array<string | null>>('extract_app_icon_paths', {
        paths: apps.map((a) => a.path),
        size: 96,
      }).catch(() => []);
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

function AppPicker({ value, onChange, label, placeholder, ctx }: WidgetProps) {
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
        title: t('appPicker.dialogTitle'),
        defaultPath: '/usr/share/applications',
        multiple: false,
        directory: false,
        filters: [
          { name: 'App', extensions: ['desktop'] },
          { name: 'All files', extensions: ['*'] },
        ],
      },
    }).catch(() => null);
    if (typeof chosen === 'string' && chosen !== '') await pick(chosen);
  };
  const current = list.find((a) => a.path === value);
  return (
    <div className="field-row">
      <span className="field-label">{label}</span>
      <Dialog.Root
        open={open}
        onOpenChange={(o) => {
          setOpen(o);
          if (!o) setSearch('');
        }}
      >
        <Dialog.Trigger asChild>
          <button type="button" className="picker-button" data-testid="app-picker">
            {current?.icon && <img src={current.icon} width={16} height={16} alt="" />}
            <span>{value.trim() !== '' ? appDisplayName(value, list) : placeholder}</span>
          </button>
        </Dialog.Trigger>
        <Dialog.Portal>
          <Dialog.Overlay className="dialog-overlay" />
          <Dialog.Content
            className="dialog app-picker"
            style={{ width: 380, height: '70vh' }}
            aria-describedby={undefined}
          >
            <Dialog.Title className="sr-only">{t('appPicker.dialogTitle')}</Dialog.Title>
            <div className="app-picker-head">
              <input
                autoFocus
                className="text-field"
                value={search}
                placeholder={t('appPicker.searchPlaceholder')}
                onChange={(e) => setSearch(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && shown[0]) void pick(shown[0].path);
                }}
              />
              <button type="button" className="small-button" onClick={() => void browse()}>
                {t('appPicker.browseFile')}
              </button>
            </div>
            <div className="app-list">
              {apps === null ? (
                <div className="muted">{t('appPicker.loading')}</div>
              ) : shown.length === 0 ? (
                <div className="muted">{t('appPicker.empty')}</div>
              ) : (
                shown.map((a) => (
                  <button
                    type="button"
                    key={a.path}
                    className={`app-row ${a.path === value ? 'is-active' : ''}`}
                    onClick={() => void pick(a.path)}
                  >
                    {a.icon ? <img src={a.icon} width={24} height={24} alt="" /> : <span className="app-icon-blank" />}
                    <span>{a.name}</span>
                  </button>
                ))
              )}
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </div>
  );
}

function ShortcutPicker({ value, onChange, label, placeholder, ctx }: WidgetProps) {
  const list = ctx.shortcuts;
  const choose = (name: string) => {
    if (name === '' || name === value) return;
    onChange(name);
    ctx.setLabel(name);
    ctx.setIcon(`shortcut:${list?.find((s) => s.name === name)?.color ?? ''}`);
  };
  return (
    <Row label={label}>
      <select className="text-field" value={value} onChange={(e) => choose(e.target.value)}>
        {list === null ? (
          <option disabled value="">
            {t('actions.shortcut.loading')}
          </option>
        ) : list.length === 0 ? (
          <option disabled value="">
            {t('actions.shortcut.empty')}
          </option>
        ) : (
          <>
            <option disabled value="">
              {placeholder}
            </option>
            {list.map((s) => (
              <option key={s.name} value={s.name}>
                {s.name}
              </option>
            ))}
          </>
        )}
      </select>
      {ctx.shortcutsError && <div className="field-error">{ctx.shortcutsError}</div>}
    </Row>
  );
}

const WIDGETS: Record<string, (p: WidgetProps) => ReactNode> = {
  hotkeyRecorder: HotkeyRecorder,
  appPicker: AppPicker,
  shortcutPicker: ShortcutPicker,
};

export function renderBuiltInFields(
  descriptors: Descriptor[],
  ctx: RendererContext,
  host: BuiltInWidgetHost,
): ReactNode {
  const extra = Object.fromEntries(
    Object.entries(WIDGETS).map(([kind, Widget]) => [
      kind,
      (d: Descriptor & Record<string, unknown>, c: RendererContext) => {
        const key = String(d.key ?? '');
        const v = c.state[key];
        return (
          <Widget
            value={typeof v === 'string' ? v : ''}
            onChange={(x) => c.setField(key, x)}
            label={t(String(d.label ?? ''))}
            placeholder={t(String(d.placeholder ?? ''))}
            ctx={host}
          />
        );
      },
    ]),
  );
  return renderFields(descriptors, ctx, extra);
}
