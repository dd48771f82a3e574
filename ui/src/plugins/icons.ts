// Icon objects of plug-in definitions and hosts, turned into the icon strings buttons store.
export type IconObject =
  | { kind: 'phosphor'; name: string; weight?: string; color?: string }
  | { kind: 'dataUrl'; data: string }
  | { kind: 'remote'; url: string }
  | { kind: 'shortcut'; color?: string }
  | { kind: 'asset'; key: string };

const rec = (v: unknown): Record<string, unknown> | null =>
  typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : null;

// Plug-in hosts: a phosphor colour is kept after "|"; an object with a text key is an asset.
export function pluginIconString(icon: unknown, keepColor = true): string {
  const o = rec(icon);
  if (!o) return '';
  if (o.kind === 'phosphor' && typeof o.name === 'string')
    return keepColor && typeof o.color === 'string' && o.color !== ''
      ? `phosphor:${o.name}|${o.color}`
      : `phosphor:${o.name}`;
  if (o.kind === 'dataUrl' && typeof o.data === 'string') return o.data;
  if (o.kind === 'remote' && typeof o.url === 'string') return o.url;
  if (typeof o.key === 'string') return `asset:${o.key}`;
  return '';
}

// Built-in field-list hosts and default icons: a colour is dropped, a shortcut icon keeps its colour.
export function builtInIconString(icon: unknown): string {
  const o = rec(icon);
  if (o?.kind === 'shortcut') return `shortcut:${typeof o.color === 'string' ? o.color : ''}`;
  return pluginIconString(icon, false);
}

// The action picker's form: an icon name, "asset:" + key, or the image address.
export function pickerIconOf(icon: unknown, fallback = ''): string {
  const o = rec(icon);
  if (!o) return fallback;
  if (o.kind === 'phosphor' && typeof o.name === 'string') return o.name;
  if (o.kind === 'dataUrl' && typeof o.data === 'string') return o.data;
  if (o.kind === 'remote' && typeof o.url === 'string') return o.url;
  if (typeof o.key === 'string') return `asset:${o.key}`;
  return fallback;
}
