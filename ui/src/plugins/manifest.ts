// The plug-in manifest: its checks, in a fixed order with fixed texts, and the key whose change
// makes a loaded plug-in reload.
import { PluginError } from './errors';

export type LocalText = { ko?: string; en?: string; ja?: string };

export type PluginManifest = {
  id: string;
  name: string;
  version: string;
  vorpaneApi: string;
  entry: string;
  permissions?: string[];
  wsHosts?: string[];
  httpHosts?: string[];
  imageDomains?: string[];
  fsRead?: string[];
  system?: boolean;
  description?: LocalText;
  author?: { name?: string };
  homepage?: string;
  repository?: string;
};

// What `list_plugins` answers for each plug-in folder; `builtin` is true only for the installed copy of
// a built-in plug-in that the back end checked against the program's own.
export type ListedPlugin = {
  id: string;
  manifest: unknown;
  entry_path: string;
  entry_mtime_ms?: number;
  builtin?: boolean;
  folder?: string;
  digest?: string; // of the manifest and code files, by the back end
};
// A folder `list_plugins` left out: it claims a built-in plug-in's id or another folder's.
export type RefusedPlugin = { id: string; folder: string; reason: string };

const ID_PATTERN = /^[A-Za-z0-9][A-Za-z0-9._-]*$/;
const REQUIRED = ['id', 'name', 'version', 'vorpaneApi', 'entry'] as const;
export const LIST_FIELDS = ['permissions', 'wsHosts', 'httpHosts', 'imageDomains', 'fsRead'] as const;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export function validateManifest(m: unknown): PluginManifest {
  if (!isRecord(m)) throw new PluginError('?', 'manifest is not an object');
  const id = typeof m.id === 'string' && m.id !== '' ? m.id : '?';
  for (const field of REQUIRED) {
    const v = m[field];
    if (typeof v !== 'string' || v === '') throw new PluginError(id, `manifest.${field} must be a non-empty string`);
    if (field === 'id' && !ID_PATTERN.test(v))
      throw new PluginError(id, `manifest.id "${v}" contains invalid characters (allowed: A-Z a-z 0-9 . _ -)`);
    if (field === 'vorpaneApi' && v !== '1')
      throw new PluginError(id, `manifest.vorpaneApi "${v}" is unsupported (this host accepts "1")`);
  }
  for (const field of LIST_FIELDS) {
    const v = m[field];
    if (v !== undefined && !(Array.isArray(v) && v.every((x) => typeof x === 'string')))
      throw new PluginError(id, `manifest.${field} must be an array of strings`);
  }
  if (m.system !== undefined && typeof m.system !== 'boolean')
    throw new PluginError(id, 'manifest.system must be a boolean');
  return m as unknown as PluginManifest;
}

export function manifestKey(m: PluginManifest): string {
  return JSON.stringify({
    id: m.id,
    name: m.name,
    version: m.version,
    vorpaneApi: m.vorpaneApi,
    entry: m.entry,
    system: m.system ?? false,
    permissions: m.permissions ?? [],
    wsHosts: m.wsHosts ?? [],
    httpHosts: m.httpHosts ?? [],
    imageDomains: m.imageDomains ?? [],
    fsRead: m.fsRead ?? [],
  });
}

// A manifest's description in the UI language: that language's own text for ko, en and ja, else
// English, falling back to English and then Korean.
export function describe(m: Pick<PluginManifest, 'description'>, lang: string): string {
  const d = m.description ?? {};
  const own = lang === 'ko' || lang === 'en' || lang === 'ja' ? d[lang] : undefined;
  return own ?? d.en ?? d.ko ?? '';
}
