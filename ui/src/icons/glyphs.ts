// Name lookup into the icon set: a set name, else a legacy snake name; unknown names give nothing.
import * as Phosphor from '@phosphor-icons/react';
import type { Icon } from '@phosphor-icons/react';
import { legacyIconNames } from './iconString';

const table = Phosphor as unknown as Record<string, unknown>;

function isIcon(v: unknown): v is Icon {
  return typeof v === 'object' && v !== null && '$$typeof' in (v as object);
}

export function lookupGlyph(name: string): Icon | null {
  if (!/^[A-Za-z][A-Za-z0-9_]*$/.test(name)) return null;
  const mapped = legacyIconNames[name] ?? name;
  const found = table[`${mapped}Icon`];
  return isIcon(found) ? found : null;
}

let allNames: string[] | null = null;

// Every glyph name of the set, for pickers.
export function glyphNames(): string[] {
  if (!allNames)
    allNames = Object.keys(table)
      .filter((k) => k.endsWith('Icon') && k !== 'Icon' && isIcon(table[k]))
      .map((k) => k.slice(0, -4));
  return allNames;
}
