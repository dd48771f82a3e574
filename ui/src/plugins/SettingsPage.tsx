// A plug-in's page in the settings dialog: its title and description, and its settings drawn with
// the field renderer. Built-in system plug-ins commit each change at once; the others edit a draft
// that is saved or reverted. Secret fields go to the desktop's secret store, never to local storage.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { currentLanguage } from '../i18n';
import { Glyph } from '../icons/Glyph';
import { sonnerNotifier, type Notifier } from '../shell/notify';
import { reasonOf } from './errors';
import { SchemaError, isElementTree, NO_CAPABILITIES, type Adapter, type Instance } from './forms';
import { renderFields } from './FieldRenderer';
import { createPluginHost, type PluginHost } from './host';
import {
  getLoadedPluginSettings,
  getPluginsVersion,
  isBuiltin,
  isSystemPlugin,
  listLoadedPlugins,
  subscribePlugins,
  type SettingsDefinition,
} from './loader';
import { describe as describeManifest, type PluginManifest } from './manifest';
import { pluginConfig } from './pluginConfig';
import { prefixKeys, validateSchema, type Descriptor } from './schema';
import { secretStore } from './secrets';

let notifier: Notifier = sonnerNotifier;
export function setSettingsNotifier(n: Notifier): void {
  notifier = n;
}

type Settings = Record<string, unknown>;
const asRecord = (v: unknown): Settings =>
  typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Settings) : {};
const same = (a: unknown, b: unknown) => {
  try {
    return JSON.stringify(a) === JSON.stringify(b);
  } catch {
    return false;
  }
};

// Keys of the secret text fields in a descriptor list, at any depth.
export function secretKeys(list: unknown): string[] {
  const out: string[] = [];
  const walk = (l: unknown) => {
    if (!Array.isArray(l)) return;
    for (const d of l as Descriptor[]) {
      if (d?.kind === 'text' && d.secret === true && typeof d.key === 'string') out.push(d.key);
      walk(d?.children);
    }
  };
  walk(list);
  return out;
}

export function withoutSecrets(s: Settings, keys: string[]): Settings {
  const out = { ...s };
  for (const k of keys) delete out[k];
  return out;
}

// Stores the settings: secrets that changed go to the secret store first (empty ones are removed),
// then the rest to local storage.
export async function commitSettings(id: string, next: Settings, prev: Settings, keys: string[]): Promise<void> {
  for (const k of keys) {
    const v = typeof next[k] === 'string' ? (next[k] as string) : '';
    const was = typeof prev[k] === 'string' ? (prev[k] as string) : '';
    if (v === was) continue;
    if (v === '') await secretStore.delete(id, k);
    else await secretStore.set(id, k, v);
  }
  pluginConfig.set(id, withoutSecrets(next, keys));
}

function usePlugins() {
  useSyncExternalStore(subscribePlugins, getPluginsVersion, getPluginsVersion);
  return listLoadedPlugins();
}

export function PluginSettingsSection({ id }: { id: string }) {
  const list = usePlugins();
  const entry = list.find((p) => p.manifest.id === id);
  if (!entry)
    return (
      <section className="set-group" data-testid="plugin-settings-missing">
        <h3 className="set-group-title">플러그인을 찾을 수 없음</h3>
        <p className="muted set-note">id "{id}" 가 더 이상 로드되어 있지 않습니다.</p>
      </section>
    );
  const loaded = getLoadedPluginSettings(id);
  return (
    <section className="set-group" data-testid={`plugin-settings-${id}`}>
      <h3 className="set-group-title">{entry.manifest.name}</h3>
      {!entry.enabled && <p className="muted set-note">비활성화됨</p>}
      <p className="set-group-desc muted">{describeManifest(entry.manifest, currentLanguage())}</p>
      {loaded ? (
        <SettingsView
          key={id}
          manifest={loaded.manifest}
          def={loaded.settings}
          live={isSystemPlugin(loaded.manifest)}
        />
      ) : (
        <div className="plugin-no-settings">
          <Glyph name="SlidersHorizontal" size={20} />
          <span>이 플러그인은 설정 항목이 없습니다.</span>
        </div>
      )}
    </section>
  );
}

type ViewProps = { manifest: PluginManifest; def: SettingsDefinition; live: boolean };

function SettingsView({ manifest, def, live }: ViewProps) {
  const id = manifest.id;
  const host = useMemo<PluginHost>(() => createPluginHost(manifest, { kind: 'settings' }, isBuiltin(id)), [manifest]);
  const initial = () => {
    const stored = pluginConfig.get(id);
    if (stored !== null && stored !== undefined) return asRecord(stored);
    const d = asRecord((def as { createDefault: () => unknown }).createDefault());
    pluginConfig.set(id, d);
    return d;
  };
  const [committed, setCommitted] = useState<Settings>(initial);
  const [draft, setDraft] = useState<Settings>(committed);
  const [pending, setPending] = useState<string | null>(null);
  const [secretsIn, setSecretsIn] = useState(false);
  const ref = useRef({ committed, draft });
  ref.current = { committed, draft };
  const dirty = !same(committed, draft);
  const keysRef = useRef<string[]>([]);
  // Secret fields the user changed before the stored secrets were read: the read must not undo them.
  const typedRef = useRef(new Set<string>());

  const tree = isElementTree(def);
  const fl = def as unknown as {
    schema: (s: unknown, c: unknown) => unknown;
    isValid?: (s: unknown) => boolean;
    onChange?: (n: unknown, o: unknown, h: PluginHost) => void;
    actions?: Record<string, (a: { state: unknown; host: PluginHost }) => unknown>;
  };

  // The stored settings lack the secrets: those are read from the secret store once.
  useEffect(() => {
    let live = true;
    let keys: string[] = [];
    try {
      keys = tree ? [] : secretKeys(fl.schema(ref.current.draft, NO_CAPABILITIES));
    } catch {
      keys = [];
    }
    keysRef.current = keys;
    void Promise.all(
      keys.map((k) =>
        secretStore.get(id, k).then(
          (v) => [k, v ?? ''] as const,
          () => [k, ''] as const,
        ),
      ),
    ).then((pairs) => {
      if (!live) return;
      const extra = Object.fromEntries(pairs.filter(([k]) => !typedRef.current.has(k)));
      setCommitted((c) => ({ ...c, ...extra }));
      setDraft((d) => ({ ...d, ...extra }));
      setSecretsIn(true);
    });
    const un = pluginConfig.subscribe(id, (v) => {
      const next = { ...asRecord(v), ...Object.fromEntries(keysRef.current.map((k) => [k, ref.current.committed[k]])) };
      const wasDirty = !same(ref.current.committed, ref.current.draft);
      setCommitted(next);
      if (!wasDirty) setDraft(next);
    });
    return () => {
      live = false;
      un();
    };
  }, [id]);

  const failed = (what: string, e: unknown) => {
    console.error(`[plugin-settings ${id}] ${what}:`, e);
    notifier.show('error', reasonOf(e), { duration: 6000 });
  };
  const commit = async (next: Settings, prev: Settings): Promise<boolean> => {
    try {
      fl.onChange?.(next, prev, host);
    } catch (e) {
      failed('onChange threw', e);
      return false;
    }
    try {
      await commitSettings(id, next, prev, keysRef.current);
    } catch (e) {
      failed('persist failed', e);
      return false;
    }
    setCommitted(next);
    setDraft(next);
    return true;
  };
  // The draft moves at once, so an action started right after a change sees it; a live commit that
  // fails puts the committed settings back.
  const change = (next: Settings) => {
    const prev = ref.current.committed;
    for (const k of keysRef.current) if (next[k] !== ref.current.draft[k]) typedRef.current.add(k);
    ref.current = { ...ref.current, draft: next };
    setDraft(next);
    if (live) void commit(next, prev).then((ok) => ok || setDraft(ref.current.committed));
  };

  let valid = true;
  try {
    valid = fl.isValid ? fl.isValid(draft) !== false : true;
  } catch {
    valid = true;
  }
  const footer = !live && (
    <div className="plugin-settings-footer">
      {dirty && !valid && <span className="set-error">유효하지 않은 값</span>}
      <button
        type="button"
        className="secondary-button"
        disabled={!dirty}
        data-testid="plugin-settings-revert"
        onClick={() => setDraft(ref.current.committed)}
      >
        되돌리기
      </button>
      <button
        type="button"
        className="primary-button"
        disabled={!dirty || !valid}
        data-testid="plugin-settings-save"
        onClick={() =>
          void commit(ref.current.draft, ref.current.committed).then(
            (ok) => ok && notifier.show('success', '저장됨', { duration: 1500 }),
          )
        }
      >
        저장
      </button>
    </div>
  );

  if (tree)
    return (
      <TreeSettings
        def={def}
        host={host}
        manifest={manifest}
        committed={committed}
        draft={draft}
        onChange={change}
        footer={footer}
      />
    );
  let fields: Descriptor[] | null = null;
  let error: string | null = null;
  try {
    const out = fl.schema(draft, NO_CAPABILITIES);
    const bad = validateSchema(out, id);
    if (bad) error = bad.message;
    else fields = out as Descriptor[];
  } catch (e) {
    error = reasonOf(e);
  }
  if (error !== null) return <SchemaError title="Plugin settings schema error" message={error} />;
  const runAction = (name: string) => {
    const fn = fl.actions?.[name];
    if (!fn) return;
    setPending(name);
    void Promise.resolve()
      .then(() => fn({ state: ref.current.draft, host }))
      .then(
        (s) => {
          if (s !== undefined && s !== null) change(asRecord(s));
        },
        (e) => failed(`action ${name} failed`, e),
      )
      .finally(() => setPending(null));
  };
  return (
    <div className="plugin-settings" data-secrets-loaded={secretsIn}>
      {renderFields(fields!, {
        state: draft,
        setField: (k, v) => change({ ...ref.current.draft, [k]: v }),
        runAction,
        pendingAction: pending,
      })}
      {footer}
    </div>
  );
}

function TreeSettings({
  def,
  host,
  manifest,
  committed,
  draft,
  onChange,
  footer,
}: {
  def: SettingsDefinition;
  host: PluginHost;
  manifest: PluginManifest;
  committed: Settings;
  draft: Settings;
  onChange: (s: Settings) => void;
  footer: React.ReactNode;
}) {
  const [adapter, setAdapter] = useState<Adapter | null>(null);
  const [pending, setPending] = useState<string | null>(null);
  const last = useRef<unknown>(draft);
  const listeners = useRef(new Set<(v: unknown) => void>());
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const inst = useRef<Instance | null>(null);
  useEffect(() => {
    const settings = {
      initial: draft,
      push: (v: unknown) => {
        if (same(v, last.current)) return;
        last.current = v;
        onChangeRef.current(asRecord(v));
      },
      subscribe: (l: (v: unknown) => void) => {
        listeners.current.add(l);
        return () => void listeners.current.delete(l);
      },
    };
    inst.current = (def as unknown as { __createInstance: (a: unknown) => Instance }).__createInstance({
      host,
      schemaCtx: NO_CAPABILITIES,
      settings,
      onAdapter: setAdapter,
    });
    return () => inst.current?.unmount();
  }, [def]);
  useEffect(() => {
    if (same(draft, last.current)) return;
    last.current = draft;
    for (const l of [...listeners.current]) l(draft);
  }, [draft, committed]);
  if (!adapter) return <>{footer}</>;
  const run = (key: string) => {
    const fn = adapter.onClicks[key];
    if (!fn) return console.warn(`[plugin-settings ${manifest.id}] no click handler "${key}"`);
    setPending(key);
    void Promise.resolve()
      .then(() => fn())
      .catch((e) => {
        console.error(`[plugin-settings ${manifest.id}] action failed:`, e);
        notifier.show('error', reasonOf(e), { duration: 6000 });
      })
      .finally(() => setPending(null));
  };
  const setField = (k: string, v: unknown) => {
    const fn = adapter.onChanges[k];
    if (fn) fn(v);
    else console.warn(`[plugin-settings ${manifest.id}] no change handler for "${k}"`);
  };
  return (
    <div className="plugin-settings">
      {renderFields(prefixKeys(adapter.fields, manifest.id), {
        state: adapter.values,
        setField,
        runAction: run,
        pendingAction: pending,
      })}
      {footer}
    </div>
  );
}
