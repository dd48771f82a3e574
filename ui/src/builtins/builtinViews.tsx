// The built-in actions written as element trees: text, open file or folder, web address and the
// three media entries. Each reads and writes its value through the wire and names the button
// through the built-in editor host.
import { useEffect, useRef, useState } from 'react';
import { t } from '../i18n';
import { adaptElementTree } from '../plugins/forms';
import type { BuiltInHost } from '../plugins/builtinHost';
import { defineElementTreeAction, K, useHost, useWireState } from '../plugins/treeSdk';
import type { ActionDefinition } from '../actions/library';
import {
  addressUrl,
  asFolderPath,
  bareHost,
  endsAsFolder,
  extensionOf,
  fileIconName,
  isAddress,
  lastSegment,
  MEDIA_ENTRIES,
  mediaSubOf,
  type MediaEntry,
} from '../actions/values';

const IDENTITY = { parse: (s: string) => s, serialize: (s: string) => s };
const glyph = (name: string) => ({ kind: 'phosphor', name });
const notEmpty = (v: string) => v.trim() !== '';

function TextView() {
  const [text, setText] = useWireState(IDENTITY);
  return (
    <K.Textarea
      fieldKey="text"
      label="actions.text.label"
      placeholder="actions.text.placeholder"
      autoFocus
      rows={3}
      value={text}
      onChange={(v: unknown) => setText(String(v ?? ''))}
    />
  );
}

function pathView(mode: 'file' | 'folder') {
  const name = mode === 'file' ? 'openFile' : 'openFolder';
  return function PathView() {
    const host = useHost<BuiltInHost>();
    const [value, setValue] = useWireState(IDENTITY);
    // The file type's icon is only the default on opening; it becomes the button's icon when the
    // user picks another file.
    const opened = useRef(value);
    useEffect(() => {
      if (mode !== 'file' || value.trim() === '') return;
      const icon = glyph(fileIconName(value.trim()));
      if (value === opened.current) host.setNaturalIcon(icon);
      else host.setIcon(icon);
    }, [value]);
    const choose = (picked: unknown) => {
      if (typeof picked !== 'string' || picked === '') return;
      // A folder keeps a closing "/" so that a name with a dot in it still reads as a folder later.
      const chosen = mode === 'folder' ? asFolderPath(picked) : picked;
      if (chosen === value) return;
      setValue(chosen);
      host.setLabel(lastSegment(chosen));
    };
    return (
      <K.FilePicker
        fieldKey="path"
        label={`actions.${name}.label`}
        placeholder={`actions.${name}.pickerPlaceholder`}
        mode={mode}
        value={value}
        onChange={choose}
      />
    );
  };
}

type Lookup = { value: string; title: string; icon: string | null };

function UrlView() {
  const host = useHost<BuiltInHost>();
  const [value, setValue] = useWireState(IDENTITY);
  const shown = value === '' ? 'https://' : value;
  const [result, setResult] = useState<Lookup | null>(null);
  const [running, setRunning] = useState<string | null>(null);
  const done = useRef(new Set<string>());
  const opened = useRef(shown);
  useEffect(() => {
    const v = shown;
    const url = addressUrl(v);
    if (!url || done.current.has(v)) return;
    // The stored address is looked up for the preview only: its button keeps the label and icon the
    // user gave it until the address itself is changed.
    const stored = v === opened.current;
    const timer = setTimeout(() => {
      done.current.add(v);
      setRunning(v);
      void host.utils.fetchPageMetadata(url.href).then((m) => {
        const title = m.title?.trim() || bareHost(url);
        const icon = m.iconDataUrl;
        if (stored) {
          if (icon) host.setNaturalIcon(icon);
        } else {
          host.setLabel(title);
          if (icon) host.setIcon(icon);
        }
        setResult({ value: v, title, icon });
        setRunning((r) => (r === v ? null : r));
      });
    }, 600);
    return () => clearTimeout(timer);
  }, [shown]);
  const url = addressUrl(shown);
  const fresh = result?.value === shown ? result : null;
  // Only an address is stored: text that is none says so where it is typed, as the button keeps the
  // last address it had. The bare scheme the field starts with is no attempt yet.
  const typed = shown.trim() !== '' && shown.trim() !== 'https://';
  return (
    <>
      <K.Text
        fieldKey="url"
        label="actions.url.label"
        placeholder="https://example.com"
        autoFocus
        value={shown}
        error={!url && typed ? 'actions.url.notAnAddress' : undefined}
        onChange={(v: unknown) => setValue(String(v ?? ''))}
      />
      {url ? (
        <K.Preview
          icon={fresh?.icon ? { kind: 'dataUrl', data: fresh.icon } : glyph('Link')}
          title={fresh?.title ?? bareHost(url)}
          subtitle={url.hostname}
          loading={running === shown}
        />
      ) : (
        <K.Preview icon={glyph('Link')} title="actions.url.previewPlaceholder" loading={false} />
      )}
    </>
  );
}

function mediaView(entry: MediaEntry) {
  return function MediaView() {
    const host = useHost<BuiltInHost>();
    const [value, setValue] = useWireState(IDENTITY);
    const current = mediaSubOf(entry, value);
    // On opening the sub-action's icon is only the default; a stored label and icon stay until the
    // user picks another sub-action.
    const applied = useRef<string | null>(null);
    useEffect(() => {
      if (applied.current === current.value) return;
      const first = applied.current === null;
      applied.current = current.value;
      if (first) {
        host.setNaturalIcon(glyph(current.icon));
        return;
      }
      host.setLabel(t(current.label));
      host.setIcon(glyph(current.icon));
    }, [current.value]);
    return (
      <K.Select
        fieldKey="sub"
        label="actions.media.subPicker"
        value={current.value}
        onChange={(v: unknown) => setValue(String(v))}
        options={entry.subs.map((s) => ({ value: s.value, label: s.label, icon: glyph(s.icon) }))}
      />
    );
  };
}

type TreeFields = Parameters<typeof defineElementTreeAction>[0];
function tree(
  d: Omit<TreeFields, 'description' | 'iconEditable' | 'defaultValue' | 'isValid'> & Partial<TreeFields>,
): ActionDefinition {
  const full = defineElementTreeAction({
    description: `actions.${d.id}.description`,
    iconEditable: true,
    defaultValue: () => '',
    isValid: notEmpty,
    ...d,
  });
  return adaptElementTree(full, null, d.id, true);
}

const media = (e: MediaEntry): ActionDefinition => {
  const valid = (v: string) => e.subs.some((s) => s.value === v.trim());
  return tree({
    id: e.id,
    wireType: 'media',
    category: 'media',
    order: e.order,
    label: e.label,
    description: e.label,
    pickerIcon: glyph(e.icon),
    defaultIcon: glyph(e.icon),
    defaultLabel: mediaSubOf(e, e.fallback).label,
    defaultValue: () => e.fallback,
    isValid: valid,
    matchesValue: valid,
    Component: mediaView(e),
  });
};

export function elementTreeBuiltIns(): {
  media: ActionDefinition[];
  openFile: ActionDefinition;
  openFolder: ActionDefinition;
  text: ActionDefinition;
  url: ActionDefinition;
} {
  return {
    media: MEDIA_ENTRIES.map(media),
    openFile: tree({
      id: 'openFile',
      wireType: 'openPath',
      category: 'system',
      order: 33,
      label: 'actions.openFile.label',
      pickerIcon: glyph('File'),
      defaultIcon: glyph('File'),
      defaultLabel: 'actions.openFile.defaultLabel',
      matchesValue: (v) => !endsAsFolder(v) && extensionOf(v.trim()) !== null,
      Component: pathView('file'),
    }),
    openFolder: tree({
      id: 'openFolder',
      wireType: 'openPath',
      category: 'system',
      order: 35,
      label: 'actions.openFolder.label',
      pickerIcon: glyph('FolderSimple'),
      defaultIcon: glyph('FolderSimple'),
      defaultLabel: 'actions.openFolder.defaultLabel',
      matchesValue: () => true,
      Component: pathView('folder'),
    }),
    text: tree({
      id: 'text',
      wireType: 'text',
      category: 'input',
      order: 20,
      label: 'actions.text.label',
      pickerIcon: glyph('Notepad'),
      defaultIcon: glyph('Notepad'),
      defaultLabel: 'actions.text.defaultLabel',
      Component: TextView,
    }),
    url: tree({
      id: 'url',
      wireType: 'url',
      category: 'system',
      order: 40,
      label: 'actions.url.label',
      pickerIcon: glyph('Link'),
      defaultIcon: glyph('Link'),
      defaultLabel: 'actions.url.defaultLabel',
      defaultValue: () => 'https://',
      isValid: isAddress,
      Component: UrlView,
    }),
  };
}
