// The public field vocabulary a plug-in may draw with: the checks of its descriptor lists (first
// failure wins, with a path like "select.options[1].value") and the prefixing of its text keys.
import { PluginError } from './errors';

export type Descriptor = Record<string, unknown> & { kind: string };

type Rule =
  | { attr: string; type: 'string' | 'boolean' | 'number' | 'array'; required?: boolean }
  | { attr: string; type: 'enum'; values: string[]; required?: boolean }
  | { attr: string; type: 'record'; rules: Rule[] }
  | { attr: string; type: 'records'; rules: Rule[] };

const str = (attr: string, required = false): Rule => ({ attr, type: 'string', required });
const bool = (attr: string): Rule => ({ attr, type: 'boolean' });
const num = (attr: string): Rule => ({ attr, type: 'number' });
const oneOf = (attr: string, values: string[], required = false): Rule => ({ attr, type: 'enum', values, required });
const STYLE = ['primary', 'secondary'];
const TONES = ['idle', 'ok', 'warn', 'error', 'busy'];
const ALIGN = ['left', 'right'];
const trailingAction = (extra: Rule[] = []): Rule => ({
  attr: 'trailingAction',
  type: 'record',
  rules: [str('label', true), str('action', true), oneOf('style', STYLE), ...extra, bool('disabled')],
});
const field = (...more: Rule[]): Rule[] => [str('key', true), str('label', true), str('error'), ...more];

export const PUBLIC_RULES: Record<string, Rule[]> = {
  group: [
    str('title'),
    trailingAction([oneOf('variant', ['ghost', 'accent', 'secondary'])]),
    { attr: 'trailingStatus', type: 'record', rules: [oneOf('tone', TONES), str('label', true)] },
  ],
  banner: [
    str('title', true),
    oneOf('tone', ['info', 'warn', 'error'], true),
    { attr: 'actions', type: 'records', rules: [str('label', true), str('action', true), oneOf('style', STYLE)] },
  ],
  divider: [],
  dialog: [str('triggerLabel', true), str('title', true), { attr: 'children', type: 'array' }],
  markdown: [str('content', true)],
  info: [str('text', true)],
  text: field(str('placeholder'), bool('autoFocus'), bool('secret'), oneOf('align', ALIGN), trailingAction()),
  textarea: field(str('placeholder'), num('rows'), bool('autoFocus')),
  number: field(num('min'), num('max'), num('step'), oneOf('align', ALIGN), trailingAction()),
  toggle: field(),
  select: field(
    { attr: 'options', type: 'records', rules: [str('value', true), str('label', true)] },
    str('placeholder'),
    str('loadingText'),
    str('emptyText'),
    oneOf('align', ALIGN),
    oneOf('state', ['loading', 'empty', 'ready']),
  ),
  filePicker: field(oneOf('mode', ['file', 'folder', 'fileOrFolder'], true), str('defaultPath'), {
    attr: 'filters',
    type: 'records',
    rules: [str('name', true), { attr: 'extensions', type: 'array' }],
  }),
  preview: [str('title'), str('subtitle')],
  status: [
    oneOf('tone', TONES, true),
    str('label', true),
    str('rowLabel'),
    str('description'),
    str('action'),
    str('actionLabel'),
    bool('actionDisabled'),
    oneOf('align', ALIGN),
  ],
  value: [str('label', true), str('value', true)],
  button: [str('label', true), str('action', true), oneOf('style', STYLE), bool('disabled')],
  nav: [str('label', true), str('action', true), str('value'), bool('destructive'), bool('disabled')],
};
export const PUBLIC_KINDS = Object.keys(PUBLIC_RULES);
export const HOST_ONLY_KINDS = ['hotkeyRecorder', 'appPicker', 'shortcutPicker'];

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function checkRules(obj: Record<string, unknown>, rules: Rule[], path: string): string | null {
  for (const r of rules) {
    const v = obj[r.attr];
    const at = `${path}.${r.attr}`;
    if (v === undefined) {
      if ('required' in r && r.required)
        return r.type === 'enum'
          ? `Field "${at}" must be one of: ${r.values.join(', ')}`
          : `Field "${at}" must be a string`;
      continue;
    }
    switch (r.type) {
      case 'string':
        if (typeof v !== 'string') return `Field "${at}" must be a string`;
        break;
      case 'boolean':
        if (typeof v !== 'boolean') return `Field "${at}" must be a boolean`;
        break;
      case 'number':
        if (typeof v !== 'number') return `Field "${at}" must be a number`;
        break;
      case 'array':
        if (!Array.isArray(v)) return `Field "${at}" must be an array`;
        if (r.attr === 'extensions' && !v.every((x) => typeof x === 'string')) {
          const i = v.findIndex((x) => typeof x !== 'string');
          return `Field "${at}[${i}]" must be a string`;
        }
        break;
      case 'enum':
        if (typeof v !== 'string' || !r.values.includes(v))
          return `Field "${at}" must be one of: ${r.values.join(', ')}`;
        break;
      case 'record': {
        if (!isRecord(v)) return `Field "${at}" must be an object`;
        const e = checkRules(v, r.rules, at);
        if (e) return e;
        break;
      }
      case 'records': {
        if (!Array.isArray(v)) return `Field "${at}" must be an array`;
        for (let i = 0; i < v.length; i++) {
          if (!isRecord(v[i])) return `Field "${at}[${i}]" must be an object`;
          const e = checkRules(v[i] as Record<string, unknown>, r.rules, `${at}[${i}]`);
          if (e) return e;
        }
        break;
      }
    }
  }
  return null;
}

function walk(list: unknown[]): string | null {
  for (const d of list) {
    if (!isRecord(d) || typeof d.kind !== 'string') return 'Field tree contains a non-object or missing "kind"';
    const rules = PUBLIC_RULES[d.kind];
    if (!rules)
      return `Disallowed widget kind: "${d.kind}". External plugins can only use the public widget vocabulary.`;
    if ((d.kind === 'group' || d.kind === 'dialog') && !Array.isArray(d.children))
      return `Field "${d.kind}" requires children[]`;
    const e = checkRules(d, rules, d.kind);
    if (e) return e;
    if (Array.isArray(d.children)) {
      const c = walk(d.children);
      if (c) return c;
    }
  }
  return null;
}

export function validateSchema(descriptors: unknown, pluginId: string): PluginError | null {
  if (!Array.isArray(descriptors)) return new PluginError(pluginId, 'schema() must return an array');
  const e = walk(descriptors);
  return e ? new PluginError(pluginId, e) : null;
}

export function assertSchema(descriptors: unknown, pluginId: string): asserts descriptors is Descriptor[] {
  const e = validateSchema(descriptors, pluginId);
  if (e) throw e;
}

// Text attributes that name translation keys, per kind; nested records by "attr.sub".
const KEYED: Record<string, string[]> = {
  group: ['title', 'trailingAction.label', 'trailingActions[].label', 'trailingStatus.label'],
  banner: ['title', 'actions[].label'],
  dialog: ['triggerLabel', 'title'],
  text: ['label', 'placeholder', 'error', 'trailingAction.label'],
  textarea: ['label', 'placeholder', 'error'],
  number: ['label', 'error', 'trailingAction.label'],
  toggle: ['label', 'error'],
  select: ['label', 'placeholder', 'loadingText', 'emptyText', 'error'],
  filePicker: ['label', 'error'],
  preview: ['title', 'subtitle'],
  button: ['label'],
  value: ['label'],
  nav: ['label'],
  status: ['label', 'rowLabel', 'actionLabel'],
};

export function prefixKeys(descriptors: Descriptor[], pluginId: string): Descriptor[] {
  const pre = (v: unknown) => (typeof v === 'string' ? `actions.${pluginId}.${v}` : v);
  return descriptors.map((d) => {
    const out: Descriptor = { ...d };
    for (const spec of KEYED[d.kind] ?? []) {
      const [head, sub] = spec.split('.');
      if (!sub) {
        if (head in out) out[head] = pre(out[head]);
      } else if (head.endsWith('[]')) {
        const name = head.slice(0, -2);
        if (Array.isArray(out[name]))
          out[name] = (out[name] as unknown[]).map((x) => (isRecord(x) ? { ...x, [sub]: pre(x[sub]) } : x));
      } else if (isRecord(out[head])) {
        const r = out[head] as Record<string, unknown>;
        if (sub in r) out[head] = { ...r, [sub]: pre(r[sub]) };
      }
    }
    if (Array.isArray(d.children)) out.children = prefixKeys(d.children as Descriptor[], pluginId);
    return out;
  });
}
