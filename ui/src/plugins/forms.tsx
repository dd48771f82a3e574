// The two authoring forms of plug-in action definitions (a field list with parse/serialize/schema,
// or an element tree with its own instance protocol), their editors in the button editor, and the
// adapters that put them into the action library.
import { useEffect, useMemo, useRef, useState } from 'react';
import type { ActionDefinition, ActionEditorProps, EditorContext, ShortcutsCapability } from '../actions/library';
import { renderBuiltInFields, type BuiltInWidgetHost } from './builtinWidgets';
import { currentKeyPlatform } from '../shell/keySymbols';
import { sonnerNotifier, type Notifier } from '../shell/notify';
import { createPluginHost, type EditorBinding, type PluginHost } from './host';
import { createBuiltInHost } from './builtinHost';
import { reasonOf } from './errors';
import { builtInIconString, pickerIconOf, pluginIconString } from './icons';
import type { PluginManifest } from './manifest';
import { prefixKeys, validateSchema, type Descriptor } from './schema';
import { renderFields } from './FieldRenderer';

export type CapabilityContext = { hasCapability: (name: string) => boolean; getCapability: (name: string) => unknown };
export const NO_CAPABILITIES: CapabilityContext = { hasCapability: () => false, getCapability: () => null };

type State = Record<string, unknown>;
type Maybe<T> = T | undefined | void | null;

export type FieldListDefinition = {
  id: string;
  wireType?: string;
  category: string;
  label: string;
  description?: string;
  pickerIcon?: unknown;
  defaultIcon?: unknown;
  defaultLabel?: string;
  iconEditable?: boolean;
  order?: number;
  parse: (text: string) => State;
  serialize: (state: State) => string;
  createDefault: () => State;
  isValid?: (state: State) => boolean;
  matchesValue?: (text: string) => boolean;
  schema: (state: State, caps: CapabilityContext) => unknown;
  actions?: Record<string, (a: { state: State; host: PluginHost }) => Maybe<State> | Promise<Maybe<State>>>;
  onMount?: (state: State, host: PluginHost) => Maybe<State> | Promise<Maybe<State>>;
  onChange?: (next: State, prev: State, host: PluginHost) => void;
  onExecute?: (a: { state: State; host: PluginHost }) => unknown;
};

export type Channel<T> = { initial: T; push: (v: T) => void; subscribe: (l: (v: T) => void) => () => void };
export type Adapter = {
  fields: Descriptor[];
  values: Record<string, unknown>;
  onChanges: Record<string, (v: unknown) => void>;
  onClicks: Record<string, () => unknown>;
};
export type Instance = { update: (host: unknown, caps: CapabilityContext) => void; unmount: () => void };

export type ElementTreeDefinition = Omit<
  FieldListDefinition,
  'parse' | 'serialize' | 'createDefault' | 'isValid' | 'schema' | 'onExecute' | 'actions' | 'onMount' | 'onChange'
> & {
  defaultToggleIcon?: unknown;
  defaultValue: () => string;
  isValid?: (text: string) => boolean;
  onExecute?: (a: { wire: string; host: PluginHost }) => unknown;
  Component: unknown;
  __createInstance: (a: {
    host: unknown;
    schemaCtx: CapabilityContext;
    wire?: Channel<string> & { parse: (t: string) => string; serialize: (s: string) => string };
    settings?: Channel<unknown>;
    onAdapter: (a: Adapter) => void;
  }) => Instance;
};

export function isElementTree(d: unknown): d is ElementTreeDefinition {
  const o = d as Record<string, unknown> | null;
  return !!o && typeof o.__createInstance === 'function' && typeof o.Component === 'function';
}

let notifier: Notifier = sonnerNotifier;
export function setFormsNotifier(n: Notifier): void {
  notifier = n;
}
export const failToast = (e: unknown) => notifier.show('error', reasonOf(e), { duration: 6000 });

function binding(ctx: EditorContext): EditorBinding {
  return {
    label: ctx.label,
    setLabel: ctx.setLabel,
    setSubLabel: ctx.setSubLabel,
    setIcon: ctx.setIcon,
    setNaturalIcon: ctx.setNaturalIcon,
    setToggleIcon: ctx.setToggleIcon,
    getCapability: ctx.getCapability,
  };
}
function capabilities(ctx: EditorContext): CapabilityContext {
  return { hasCapability: (n) => ctx.getCapability(n) != null, getCapability: (n) => ctx.getCapability(n) ?? null };
}

export function SchemaError({ title, message }: { title: string; message: string }) {
  return (
    <div className="plugin-schema-error" role="alert">
      <strong>{title}</strong>
      {message}
    </div>
  );
}

// Without a manifest the list is a built-in one: the built-in host, and the host-only widgets drawn.
type FieldListProps = ActionEditorProps & {
  def: FieldListDefinition;
  manifest: PluginManifest | null;
  builtin: boolean;
};

export function FieldListEditor({ value, onChange, ctx, def, manifest, builtin }: FieldListProps) {
  const host = useMemo(
    () =>
      manifest
        ? createPluginHost(manifest, { kind: 'editor', editor: binding(ctx) }, builtin)
        : (createBuiltInHost(binding(ctx), false) as unknown as PluginHost),
    [ctx.label, ctx.icon],
  );
  const hostRef = useRef(host);
  hostRef.current = host;
  const valueRef = useRef(value);
  valueRef.current = value;
  const [state, setState] = useState<State>(() => safeParse(def, value));
  const stateRef = useRef(state);
  stateRef.current = state;
  const [pending, setPending] = useState<string | null>(null);

  useEffect(() => {
    if (value !== safeSerialize(def, stateRef.current)) setState(safeParse(def, value));
  }, [value]);

  const apply = (next: State) => {
    const prev = stateRef.current;
    try {
      def.onChange?.(next, prev, hostRef.current);
    } catch (e) {
      console.error('[plugin] onChange threw:', e);
    }
    stateRef.current = next;
    setState(next);
    const text = safeSerialize(def, next);
    if (text !== valueRef.current) {
      valueRef.current = text;
      onChange(text);
    }
  };

  useEffect(() => {
    if (!def.onMount) return;
    let live = true;
    void Promise.resolve()
      .then(() => def.onMount!(stateRef.current, hostRef.current))
      .then(
        (s) => {
          if (live && s) apply(s);
        },
        (e) => console.error('[plugin] onMount threw:', e),
      );
    return () => {
      live = false;
    };
  }, [def]);

  let fields: Descriptor[] | null = null;
  let error: string | null = null;
  try {
    const out = def.schema(state, capabilities(ctx));
    const bad = manifest ? validateSchema(out, manifest.id) : null;
    if (bad) error = bad.message;
    else fields = manifest ? prefixKeys(out as Descriptor[], manifest.id) : (out as Descriptor[]);
  } catch (e) {
    error = reasonOf(e);
  }
  if (error !== null) return <SchemaError title="Plugin schema error" message={error} />;
  const runAction = (name: string) => {
    const fn = def.actions?.[name];
    if (!fn) return;
    setPending(name);
    void Promise.resolve()
      .then(() => fn({ state: stateRef.current, host: hostRef.current }))
      .then(
        (s) => s && apply(s),
        (e) => {
          console.error(`[plugin] action ${name} failed:`, e);
          failToast(e);
        },
      )
      .finally(() => setPending(null));
  };
  const rctx = {
    state,
    setField: (k: string, v: unknown) => apply({ ...stateRef.current, [k]: v }),
    runAction,
    pendingAction: pending,
  };
  return <>{manifest ? renderFields(fields!, rctx) : renderBuiltInFields(fields!, rctx, widgetHost(ctx))}</>;
}

function widgetHost(ctx: EditorContext): BuiltInWidgetHost {
  const cap = ctx.getCapability('shortcuts') as ShortcutsCapability | null;
  return {
    shortcuts: currentKeyPlatform() === 'windows' ? [] : (cap?.shortcuts ?? null),
    shortcutsError: cap?.error ?? null,
    setLabel: ctx.setLabel,
    setIcon: ctx.setIcon,
  };
}

function safeParse(def: FieldListDefinition, text: string): State {
  try {
    return def.parse(text) ?? {};
  } catch (e) {
    console.error('[plugin] parse failed:', e);
    return def.createDefault();
  }
}
function safeSerialize(def: FieldListDefinition, s: State): string {
  try {
    return def.serialize(s);
  } catch {
    return '';
  }
}

// The element-tree editor: the instance draws into its own tree and hands back descriptors.
export function ElementTreeEditor({
  value,
  onChange,
  ctx,
  def,
  manifest,
  builtin,
}: ActionEditorProps & { def: ElementTreeDefinition; manifest: PluginManifest | null; builtin: boolean }) {
  const host = useMemo(
    () =>
      manifest
        ? createPluginHost(manifest, { kind: 'editor', editor: binding(ctx) }, builtin)
        : createBuiltInHost(binding(ctx), true),
    [ctx.label, ctx.icon],
  );
  const [adapter, setAdapter] = useState<Adapter | null>(null);
  const [pending, setPending] = useState<string | null>(null);
  const last = useRef(value);
  const listeners = useRef(new Set<(v: string) => void>());
  const instance = useRef<Instance | null>(null);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  useEffect(() => {
    if (typeof def.__createInstance !== 'function') {
      console.error('[plugin] element-tree definition has no __createInstance');
      return;
    }
    const wire = {
      initial: value,
      parse: (x: string) => x,
      serialize: (x: string) => x,
      push: (v: string) => {
        if (v === last.current) return;
        last.current = v;
        onChangeRef.current(v);
      },
      subscribe: (l: (v: string) => void) => {
        listeners.current.add(l);
        return () => void listeners.current.delete(l);
      },
    };
    try {
      instance.current = def.__createInstance({ host, schemaCtx: capabilities(ctx), wire, onAdapter: setAdapter });
    } catch (e) {
      console.error('[plugin] element tree failed:', e);
    }
    return () => {
      instance.current?.unmount();
      instance.current = null;
    };
  }, [def]);
  useEffect(() => {
    instance.current?.update(host, capabilities(ctx));
  }, [host]);
  useEffect(() => {
    if (value === last.current) return;
    last.current = value;
    for (const l of [...listeners.current]) l(value);
  }, [value]);

  if (!adapter) return null;
  const fields = manifest ? prefixKeys(adapter.fields, manifest.id) : adapter.fields;
  const runAction = (key: string) => {
    const fn = adapter.onClicks[key];
    if (!fn) return;
    setPending(key);
    void Promise.resolve()
      .then(() => fn())
      .catch((e) => {
        console.error('[plugin] action failed:', e);
        failToast(e);
      })
      .finally(() => setPending(null));
  };
  const setField = (k: string, v: unknown) => {
    const fn = adapter.onChanges[k];
    if (fn) fn(v);
    else console.warn(`[plugin] no change handler for field "${k}"`);
  };
  return <>{renderFields(fields, { state: adapter.values, setField, runAction, pendingAction: pending })}</>;
}

const stripColor = (icon: unknown) => pluginIconString(icon, false);
const keyOf = (pluginId: string, k: string | undefined) => (k === undefined ? undefined : `actions.${pluginId}.${k}`);

// What the picker shows of a plug-in's action, whatever its editor: texts looked up under its plug-in's id.
function pickerEntry(
  def: FieldListDefinition | ElementTreeDefinition,
  manifest: PluginManifest | null,
  fullId: string,
) {
  const k = (x: string | undefined) => (manifest ? keyOf(manifest.id, x) : x);
  return {
    id: fullId,
    wireType: def.wireType,
    category: def.category,
    label: k(def.label) ?? fullId,
    description: k(def.description) ?? '',
    defaultLabel: k(def.defaultLabel),
    iconEditable: def.iconEditable,
    order: def.order,
    matchesValue: def.matchesValue,
  };
}

export function adaptFieldListPlugin(
  def: FieldListDefinition,
  manifest: PluginManifest | null,
  fullId: string,
  builtin: boolean,
): ActionDefinition {
  return {
    ...pickerEntry(def, manifest, fullId),
    pickerIcon: pickerIconOf(def.pickerIcon),
    defaultIcon: manifest ? stripColor(def.defaultIcon) : builtInIconString(def.defaultIcon),
    createDefault: () => def.serialize(def.createDefault()),
    isValid: (text) => {
      try {
        return def.isValid ? def.isValid(def.parse(text)) !== false : true;
      } catch {
        return false;
      }
    },
    Editor: (p) => <FieldListEditor {...p} def={def} manifest={manifest} builtin={builtin} />,
  };
}

export function adaptElementTree(
  def: ElementTreeDefinition,
  manifest: PluginManifest | null,
  fullId: string,
  builtin: boolean,
): ActionDefinition {
  return {
    ...pickerEntry(def, manifest, fullId),
    pickerIcon: pickerIconOf(def.pickerIcon, 'Question'),
    defaultIcon: stripColor(def.defaultIcon),
    defaultToggleIcon: def.defaultToggleIcon ? stripColor(def.defaultToggleIcon) : undefined,
    createDefault: () => def.defaultValue(),
    isValid: (text) => {
      try {
        return def.isValid ? def.isValid(text) !== false : true;
      } catch {
        return false;
      }
    },
    Editor: (p) => <ElementTreeEditor {...p} def={def} manifest={manifest} builtin={builtin} />,
  };
}
