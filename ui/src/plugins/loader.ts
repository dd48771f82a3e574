// The plug-in loader: asks for approval of each plug-in version from its manifest alone, then imports
// its entry module from the plug-in folder and lets it register its actions and settings, and keeps
// the loaded set in step with the folder. No code of an undecided or denied version is imported, and
// a plug-in waiting for its answer holds up neither the others nor the reconcile. An answer covers the
// folder and the digest of manifest and code that the back end listed, and the entry is imported by
// that digest, which the window serves only while the files still have it. Built-in is what the back
// end's listing says (`builtin`), never a manifest's claim.
import { emit, invoke } from '../lib/bridge';
import { createListeners } from '../lib/listeners';
import { addBundle, t } from '../i18n';
import { addAction, removeAction } from '../actions/library';
import type { TextTree } from '../i18n/actionBundles';
import { sonnerNotifier, type Notifier } from '../shell/notify';
import { pageVisible, visiblePoll } from '../shell/visibility';
import { requestApproval, resetApprovals, storedDecision } from './approval';
import { PluginError, reasonOf } from './errors';
import {
  adaptElementTree,
  adaptFieldListPlugin,
  isElementTree,
  NO_CAPABILITIES,
  type ElementTreeDefinition,
  type FieldListDefinition,
} from './forms';
import { createPluginHost, type ButtonContext, type PluginHost } from './host';
import { manifestKey, validateManifest, type ListedPlugin, type PluginManifest, type RefusedPlugin } from './manifest';
import { normalizePath } from './allowLists';
import { prefixKeys, validateSchema, type Descriptor } from './schema';
import { enabledKey, readItem, writeItem } from './storage';
import { installPluginTexts } from './texts';
import { pluginIconString } from './icons';

export type Executor = {
  kind: 'fields' | 'tree';
  parse: (text: string) => unknown;
  onExecute?: (a: { state?: unknown; wire?: unknown; host: PluginHost }) => unknown;
};

export type SettingsDefinition = (FieldListDefinition | ElementTreeDefinition) & Record<string, unknown>;

export type LoadedPlugin = {
  version: string;
  entryMtimeMs: number;
  manifestKey: string;
  actionIds: string[];
  manifest: PluginManifest;
  executors: Map<string, Executor>;
  settings: SettingsDefinition | null;
  mobileConnectCallbacks: Array<() => unknown>;
  claudeLoginCallbacks: Array<() => unknown>;
  builtin: boolean;
  folder?: string;
  digest?: string;
};

// A plug-in whose load failed (retried from its card), or a folder the back end refused (`folder`).
export type FailedPlugin = { id: string; error: string; discovered?: ListedPlugin; folder?: string };
export type PluginListEntry = {
  manifest: PluginManifest;
  // The full ids of the actions it registered, in their order.
  actionIds: string[];
  actionCount: number;
  hasSettings: boolean;
  system: boolean;
  enabled: boolean;
};

const loaded = new Map<string, LoadedPlugin>();
const discovered = new Map<string, PluginManifest>();
const listed = new Map<string, ListedPlugin>();
const failed = new Map<string, FailedPlugin>();
let refused: FailedPlugin[] = [];
let pluginsRoot: string | null = null;
const changes = createListeners('[plugin] subscriber threw:');
const switches = createListeners();
let notifier: Notifier = sonnerNotifier;
let started = false;
// The plug-in folder is read again every few seconds while the window is shown; a hidden page
// polls nothing and reads it only when a plug-in action is about to run there.
const RECONCILE_MS = 5000;
let stopReconcile: (() => void) | null = null;
let reconciledAt = Number.NEGATIVE_INFINITY;

export type ModuleImporter = (url: string, entryPath: string) => Promise<unknown>;
let importer: ModuleImporter = (url) => import(/* @vite-ignore */ url);

export function setLoaderNotifier(n: Notifier): void {
  notifier = n;
}
// For tests: how an entry module is imported.
export function setModuleImporter(f: ModuleImporter | null): void {
  importer = f ?? ((url) => import(/* @vite-ignore */ url));
}

const notify = changes.notify;
export const subscribePlugins = changes.subscribe;
export const getPluginsVersion = changes.version;

export function isBuiltin(id: string): boolean {
  return loaded.get(id)?.builtin ?? listed.get(id)?.builtin === true;
}
// `system` counts only for a built-in plug-in.
export function isSystemPlugin(m: Pick<PluginManifest, 'id' | 'system'>): boolean {
  return m.system === true && isBuiltin(m.id);
}

export function isPluginEnabled(id: string): boolean {
  return readItem(enabledKey(id)) !== 'false';
}
export function setPluginEnabled(id: string, on: boolean): void {
  try {
    writeItem(enabledKey(id), on ? null : 'false');
  } catch {
    // the switch holds for this page life only
  }
  switches.notify();
}
export const onPluginSwitch = switches.subscribe;

export function isLoadedPlugin(id: string): boolean {
  return loaded.has(id);
}
export function loadedPlugin(id: string): LoadedPlugin | undefined {
  return loaded.get(id);
}
export function loadedPlugins(): LoadedPlugin[] {
  return [...loaded.values()];
}
export function getLoadedPluginSettings(id: string): { manifest: PluginManifest; settings: SettingsDefinition } | null {
  const p = loaded.get(id);
  return p?.settings ? { manifest: p.manifest, settings: p.settings } : null;
}

export function listLoadedPlugins(): PluginListEntry[] {
  const out: PluginListEntry[] = [];
  for (const p of loaded.values())
    out.push({
      manifest: p.manifest,
      actionIds: p.actionIds,
      actionCount: p.actionIds.length,
      hasSettings: p.settings !== null,
      system: isSystemPlugin(p.manifest),
      enabled: true,
    });
  // One that failed shows as its failed card only.
  for (const [id, m] of discovered)
    if (!loaded.has(id) && !failed.has(id))
      out.push({
        manifest: m,
        actionIds: [],
        actionCount: 0,
        hasSettings: false,
        system: isSystemPlugin(m),
        enabled: false,
      });
  return out.sort((a, b) =>
    a.system === b.system ? a.manifest.name.localeCompare(b.manifest.name) : a.system ? -1 : 1,
  );
}
export function listFailedPlugins(): FailedPlugin[] {
  return [...failed.values(), ...refused].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

// The web view's address of an entry: the asset scheme, the path as one escaped segment, the digest
// the window serves it for (`v`) and its modification time, so a touched file runs anew.
export function assetAddress(path: string, digest: string | undefined, mtime: number | undefined): string {
  return `asset://localhost/${encodeURIComponent(path)}?v=${digest ?? ''}&m=${mtime ?? 0}`;
}

// The entry must lie in a folder of its own inside the plug-in folder ("plugins/<folder>/...").
function entryInsideFolder(entryPath: string): boolean {
  if (!pluginsRoot) return true;
  const root = normalizePath(pluginsRoot);
  const entry = normalizePath(entryPath);
  if (!root || !entry || root.root !== entry.root) return false;
  if (entry.segments.length < root.segments.length + 2) return false;
  return root.segments.every((s, i) => entry.segments[i] === s);
}

type Collected = {
  actions: Array<{ fullId: string; def: ReturnType<typeof adaptFieldListPlugin>; labelKey: string; icon: unknown }>;
  executors: Map<string, Executor>;
  i18n: Record<string, TextTree>;
  settings: SettingsDefinition | null;
  onReady: ((host: PluginHost) => unknown) | null;
  mobile: Array<() => unknown>;
  claude: Array<() => unknown>;
};

type LabelPatch = {
  actionType: string;
  actionValue: string | null;
  label: string | null;
  subLabel: string | null;
  nextActionValue: string | null;
  popoverRows: unknown[] | null;
};

// Patches a plug-in asks for while it runs, sent together at the end of the turn.
function patchSender(id: string) {
  let icons: Array<{ actionType: string; actionValue: null; icon: string | null; toggleIcon: string | null }> = [];
  let labels: LabelPatch[] = [];
  let failText = 'patchActionLabel';
  let queued = false;
  const flush = () => {
    queued = false;
    const i = icons;
    const l = labels;
    icons = [];
    labels = [];
    if (i.length)
      invoke('patch_button_icons_batch', { patches: i, notifyPatch: true }).then(
        () => void emit('buttons-changed'),
        (e) => console.error(`[plugin ${id}] patchActionIcon failed:`, e),
      );
    if (l.length)
      invoke('patch_button_labels_batch', { patches: l, notify: true }).then(
        () => void emit('buttons-changed'),
        (e) => console.error(`[plugin ${id}] ${failText} failed:`, e),
      );
  };
  const later = () => {
    if (!queued) {
      queued = true;
      setTimeout(flush, 0);
    }
  };
  return {
    icon(p: (typeof icons)[number]) {
      icons.push(p);
      later();
    },
    labels(ps: LabelPatch[], what: string) {
      if (ps.length === 0) return;
      labels.push(...ps);
      failText = what;
      later();
    },
  };
}

function registerPlugin(manifest: PluginManifest, register: (ctx: unknown) => unknown, builtin: boolean): Collected {
  validateManifest(manifest);
  const id = manifest.id;
  const c: Collected = {
    actions: [],
    executors: new Map(),
    i18n: {},
    settings: null,
    onReady: null,
    mobile: [],
    claude: [],
  };
  const patches = patchSender(id);
  const iconOrNull = (icon: unknown) => (icon === null || icon === undefined ? null : pluginIconString(icon) || null);
  // Buttons of an action with a wire type of its own are stored under that type, not the full id.
  const registered = (actionId: string) => c.actions.find((a) => a.fullId === `${id}:${actionId}`)?.def;
  const typeOf = (actionId: string) => registered(actionId)?.wireType ?? `${id}:${actionId}`;
  const ctx = {
    registerAction(def: Record<string, unknown>) {
      const fullId = `${id}:${String(def.id)}`;
      const labelKey = `actions.${id}.${String(def.label)}`;
      if (isElementTree(def)) {
        let v: unknown;
        try {
          v = def.defaultValue();
        } catch (e) {
          throw new PluginError(id, `defaultValue() threw: ${reasonOf(e)}`);
        }
        if (typeof v !== 'string')
          throw new PluginError(id, `defaultValue() must return a string (got ${v === null ? 'null' : typeof v})`);
        c.actions.push({
          fullId,
          def: adaptElementTree(def, manifest, fullId, builtin),
          labelKey,
          icon: def.pickerIcon,
        });
        const run = def.onExecute;
        c.executors.set(fullId, {
          kind: 'tree',
          parse: (x) => x,
          onExecute: run ? ({ wire, host }) => run({ wire: wire as string, host }) : undefined,
        });
        return;
      }
      const fl = def as unknown as FieldListDefinition;
      let schema: unknown;
      try {
        schema = fl.schema(fl.createDefault(), NO_CAPABILITIES);
      } catch (e) {
        throw new PluginError(id, `Initial schema() call threw: ${reasonOf(e)}`);
      }
      const bad = validateSchema(schema, id);
      if (bad) throw bad;
      c.actions.push({
        fullId,
        def: adaptFieldListPlugin(fl, manifest, fullId, builtin),
        labelKey,
        icon: fl.pickerIcon,
      });
      c.executors.set(fullId, {
        kind: 'fields',
        parse: (x) => fl.parse(x),
        onExecute: fl.onExecute
          ? ({ state, host }) => fl.onExecute!({ state: state as Record<string, unknown>, host })
          : undefined,
      });
    },
    registerSettings(def: Record<string, unknown>) {
      if (c.settings) throw new PluginError(id, 'registerSettings called more than once');
      if (isElementTree(def)) {
        try {
          (def as unknown as { createDefault: () => unknown }).createDefault();
        } catch (e) {
          throw new PluginError(id, `Settings createDefault() threw: ${reasonOf(e)}`);
        }
        c.settings = def as SettingsDefinition;
        return;
      }
      const fl = def as unknown as { createDefault: () => unknown; schema: (s: unknown, c: unknown) => unknown };
      let out: unknown;
      try {
        out = fl.schema(fl.createDefault(), NO_CAPABILITIES);
      } catch (e) {
        throw new PluginError(id, `Settings schema initial call threw: ${reasonOf(e)}`);
      }
      const bad = validateSchema(out, id);
      if (bad) throw bad;
      const schema = fl.schema;
      c.settings = {
        ...def,
        schema: (s: unknown, caps: unknown) => {
          const r = schema(s, caps);
          return Array.isArray(r) ? prefixKeys(r as Descriptor[], id) : r;
        },
      } as unknown as SettingsDefinition;
    },
    addI18nResources(res: Record<string, TextTree>) {
      for (const lang of ['ko', 'en', 'ja'])
        if (res && typeof res[lang] === 'object' && res[lang] !== null)
          c.i18n[lang] = { ...(c.i18n[lang] ?? {}), ...res[lang] };
    },
    patchActionIcon(actionId: string, icon: unknown, toggleIcon: unknown) {
      patches.icon({
        actionType: typeOf(actionId),
        actionValue: null,
        icon: iconOrNull(icon),
        toggleIcon: iconOrNull(toggleIcon),
      });
    },
    patchActionLabel(actionId: string, label?: string | null, subLabel?: string | null) {
      patches.labels(
        [
          {
            actionType: typeOf(actionId),
            actionValue: null,
            label: label ?? null,
            subLabel: subLabel ?? null,
            nextActionValue: null,
            popoverRows: null,
          },
        ],
        'patchActionLabel',
      );
    },
    patchActionLabels(list: Array<Record<string, unknown>>) {
      patches.labels(
        (list ?? []).map((p) => ({
          actionType: typeOf(String(p.actionId)),
          actionValue: (p.actionValue as string) ?? null,
          label: (p.label as string) ?? null,
          subLabel: (p.subLabel as string) ?? null,
          nextActionValue: (p.nextActionValue as string) ?? null,
          popoverRows: (p.popoverRows as unknown[]) ?? null,
        })),
        'patchActionLabels',
      );
    },
    async listActionWires(actionId: string): Promise<string[]> {
      const list = await invoke<Array<{ actionType: string; actionValue: string }>>('list_buttons', { pageId: null });
      const def = registered(actionId);
      const type = typeOf(actionId);
      // Actions sharing a wire type tell their buttons apart by value.
      const mine = (v: string) => !def?.wireType || !def.matchesValue || def.matchesValue(v);
      return list.filter((b) => b.actionType === type && mine(b.actionValue)).map((b) => b.actionValue);
    },
    onReady(cb: (host: PluginHost) => unknown) {
      c.onReady = cb;
    },
    onMobileConnect(cb: () => unknown) {
      c.mobile.push(cb);
    },
    onClaudeLogin(cb: () => unknown) {
      c.claude.push(cb);
    },
  };
  try {
    register(ctx);
  } catch (e) {
    if (e instanceof PluginError) throw e;
    throw new PluginError(id, `register() threw: ${reasonOf(e)}`);
  }
  return c;
}

function unloadPlugin(id: string, tell = true): void {
  const p = loaded.get(id);
  if (!p) return;
  for (const a of p.actionIds) removeAction(a);
  loaded.delete(id);
  console.info(`[plugin] unloaded ${id}`);
  if (tell) notify();
}
export { unloadPlugin };

// One load per plug-in at a time; a second request for the same listing joins it.
const inFlight = new Map<string, { key: string; p: Promise<boolean> }>();
const loadKey = (entry: ListedPlugin) =>
  JSON.stringify([entry.entry_mtime_ms ?? 0, entry.builtin === true, entry.folder, entry.digest, entry.manifest]);
const bindingOf = (entry: ListedPlugin) => ({ folder: entry.folder, digest: entry.digest });

// Resolves true once loaded, false when a newer copy of the folder took over meanwhile.
export function loadPlugin(entry: ListedPlugin): Promise<boolean> {
  const key = loadKey(entry);
  const running = inFlight.get(entry.id);
  if (running && running.key === key) return running.p;
  const p = doLoad(entry, key).finally(() => {
    if (inFlight.get(entry.id)?.p === p) inFlight.delete(entry.id);
  });
  inFlight.set(entry.id, { key, p });
  return p;
}

function loadUnderWay(entry: ListedPlugin): boolean {
  return inFlight.get(entry.id)?.key === loadKey(entry);
}

// Settles when the load of that plug-in under way, if any, has.
export function pluginLoadSettled(id: string): Promise<void> {
  return (
    inFlight.get(id)?.p.then(
      () => undefined,
      () => undefined,
    ) ?? Promise.resolve()
  );
}

const systemEntry = (entry: ListedPlugin, m: PluginManifest) => entry.builtin === true && m.system === true;

// Whether loading this listing would wait for the user's answer.
function asksFirst(entry: ListedPlugin): boolean {
  let m: PluginManifest;
  try {
    m = validateManifest(entry.manifest);
  } catch {
    return false;
  }
  return !systemEntry(entry, m) && storedDecision(m.id, m.version, bindingOf(entry)) === null;
}

// A new page life (tests) drops the loads of the old one.
let generation = 0;

async function doLoad(entry: ListedPlugin, key: string): Promise<boolean> {
  const life = generation;
  const manifest = validateManifest(entry.manifest);
  discovered.set(manifest.id, manifest);
  const id = manifest.id;
  const builtin = entry.builtin === true;
  if (!entryInsideFolder(entry.entry_path))
    throw new PluginError(id, `entry "${entry.entry_path}" lies outside its plug-in folder`);
  // Decided from the manifest alone: nothing of the plug-in's own runs before "추가".
  const decision = await requestApproval(manifest, systemEntry(entry, manifest), bindingOf(entry));
  if (decision === 'withdrawn') return false;
  if (decision === 'denied') throw new PluginError(id, 'user denied permission approval');
  // The folder changed while the question waited: the answer was for what it held then.
  const now = listed.get(entry.id);
  if (life !== generation || !now || loadKey(now) !== key) return false;
  const address = assetAddress(entry.entry_path, entry.digest, entry.entry_mtime_ms);
  let mod: unknown;
  try {
    mod = await importer(address, entry.entry_path);
  } catch (e) {
    throw new PluginError(id, `dynamic import failed (${address}): ${reasonOf(e)}`);
  }
  if (life !== generation) return false;
  const register = (mod as { default?: unknown } | null)?.default;
  if (typeof register !== 'function')
    throw new PluginError(id, 'entry module must default-export a register(ctx) function');
  const c = registerPlugin(manifest, register as (ctx: unknown) => unknown, builtin);
  for (const [lang, tree] of Object.entries(c.i18n)) addBundle(lang, tree, `actions.${id}`);
  if (loaded.has(id)) unloadPlugin(id, false);
  for (const a of c.actions) addAction(a.def);
  loaded.set(id, {
    version: manifest.version,
    entryMtimeMs: entry.entry_mtime_ms ?? 0,
    manifestKey: manifestKey(manifest),
    folder: entry.folder,
    digest: entry.digest,
    actionIds: c.actions.map((a) => a.fullId),
    manifest,
    executors: c.executors,
    settings: c.settings,
    mobileConnectCallbacks: c.mobile,
    claudeLoginCallbacks: c.claude,
    builtin,
  });
  notify();
  // Not awaited: a slow onReady holds up neither the next plug-in nor the start.
  if (c.onReady) {
    const ready = c.onReady;
    const host = createPluginHost(manifest, { kind: 'execution', button: null }, builtin);
    void Promise.resolve()
      .then(() => ready(host))
      .catch((e) => console.error(`[plugin ${id}] onReady threw:`, e));
  }
  return true;
}

export function executionHost(p: LoadedPlugin, button: ButtonContext): PluginHost {
  return createPluginHost(p.manifest, { kind: 'execution', button }, p.builtin);
}

async function listPlugins(): Promise<ListedPlugin[]> {
  const list = await invoke<ListedPlugin[]>('list_plugins');
  listed.clear();
  for (const e of list) listed.set(e.id, e);
  await listRefused();
  return list;
}

// Folders the back end left out for claiming a built-in id: failed cards without a retry.
async function listRefused(): Promise<void> {
  let now: RefusedPlugin[];
  try {
    now = await invoke<RefusedPlugin[]>('list_refused_plugins');
  } catch {
    return;
  }
  const cards = now.map((r) => ({ id: r.id, error: r.reason, folder: r.folder }));
  const same =
    cards.length === refused.length &&
    cards.every((c, i) => c.folder === refused[i].folder && c.error === refused[i].error);
  if (same) return;
  refused = cards;
  notify();
}

// "reload failed" is written at most once a minute per plug-in: a broken one is retried every pass.
const RELOAD_LOG_EVERY_MS = 60_000;
const reloadLogged = new Map<string, number>();
function logReloadFailure(id: string, reason: string): void {
  const now = Date.now();
  const last = reloadLogged.get(id);
  if (last !== undefined && now - last < RELOAD_LOG_EVERY_MS) return;
  reloadLogged.set(id, now);
  console.error(`[plugin] reload failed for ${id}: ${reason}`);
}

// Loads one listing and reports a failure, at start or in a reconcile alike: a failed card with its
// reason and a toast the moment it fails (a denial quietly, and a failure the card already shows
// again without a second toast); at start a log line, in a reconcile one a minute.
async function loadReporting(entry: ListedPlugin, atStart: boolean): Promise<boolean> {
  try {
    const done = await loadPlugin(entry);
    if (done) {
      reloadLogged.delete(entry.id);
      if (failed.delete(entry.id)) notify();
    }
    return done;
  } catch (e) {
    const reason = reasonOf(e);
    if (atStart) console.error(`[plugin] load failed for ${entry.id}: ${reason}`);
    else logReloadFailure(entry.id, reason);
    if (reason.includes('user denied')) return false;
    const shown = failed.get(entry.id)?.error;
    failed.set(entry.id, { id: entry.id, error: reason, discovered: entry });
    if (shown !== reason) {
      notify();
      loadFailedToast(entry.id, reason);
    }
    return false;
  }
}

function loadFailedToast(id: string, reason: string): void {
  notifier.show('error', t('plugin.loadFailed', { id, reason }), { duration: 8000 });
}

export async function discoverAndLoadPlugins(): Promise<void> {
  installPluginTexts();
  try {
    pluginsRoot = await invoke<string>('plugins_dir');
  } catch {
    pluginsRoot = null;
  }
  try {
    await invoke<string[]>('install_bundled_plugins');
  } catch (e) {
    console.error('[plugin] install_bundled_plugins failed:', e);
  }
  let list: ListedPlugin[];
  try {
    list = await listPlugins();
  } catch (e) {
    console.error('[plugin] list_plugins failed:', e);
    return;
  }
  for (const r of refused) loadFailedToast(r.id, r.error);
  let count = 0;
  for (const entry of list) {
    if (!isPluginEnabled(entry.id)) {
      try {
        discovered.set(entry.id, validateManifest(entry.manifest));
      } catch {
        // a broken manifest of a switched-off plug-in shows when it is switched on
      }
      continue;
    }
    // A plug-in waiting for the user's answer loads when it comes; the others go on meanwhile.
    if (asksFirst(entry)) void loadReporting(entry, true);
    else if (await loadReporting(entry, true)) count += 1;
  }
  if (count > 0) console.info(`[plugin] loaded ${count} community plugin(s)`);
  startWatching();
}

let reconciling: Promise<void> | null = null;

export async function reconcilePlugins(): Promise<void> {
  reconciledAt = Date.now();
  let list: ListedPlugin[];
  try {
    list = await listPlugins();
  } catch (e) {
    console.error('[plugin] reconcile list_plugins failed:', e);
    return;
  }
  const seen = new Set<string>();
  for (const entry of list) {
    seen.add(entry.id);
    let manifest: PluginManifest | null = null;
    try {
      manifest = validateManifest(entry.manifest);
      discovered.set(manifest.id, manifest);
    } catch {
      manifest = null;
    }
    if (!isPluginEnabled(entry.id)) {
      if (loaded.has(entry.id)) unloadPlugin(entry.id);
      continue;
    }
    const have = loaded.get(entry.id);
    const version = manifest?.version ?? '?';
    const fresh =
      !have ||
      have.version !== version ||
      have.entryMtimeMs !== (entry.entry_mtime_ms ?? 0) ||
      have.builtin !== (entry.builtin === true) ||
      have.folder !== entry.folder ||
      have.digest !== entry.digest ||
      manifest === null ||
      have.manifestKey !== manifestKey(manifest);
    // A plug-in that failed is tried again on every pass, also while its files stay as they were.
    if (!fresh) continue;
    // One waiting for its answer is left to it (a load under way is joined, never started twice).
    if (!asksFirst(entry)) await loadReporting(entry, false);
    else if (!loadUnderWay(entry)) void loadReporting(entry, false);
  }
  for (const [id, p] of [...loaded]) {
    if (seen.has(id)) continue;
    if (isSystemPlugin(p.manifest)) {
      console.warn(`[plugin] ${id} not in seen but system=true — keeping loaded (transient list_plugins glitch)`);
      continue;
    }
    unloadPlugin(id);
  }
  let forgot = false;
  for (const id of [...discovered.keys()])
    if (!seen.has(id) && !loaded.has(id)) {
      discovered.delete(id);
      forgot = true;
    }
  if (forgot) notify();
}

function reconcileOnce(): Promise<void> {
  reconciling ??= reconcilePlugins().finally(() => {
    reconciling = null;
  });
  return reconciling;
}

export function startPluginHotReload(): void {
  if (stopReconcile) return;
  // Shown again, the folder is read at once: what changed meanwhile loads before the user looks.
  stopReconcile = visiblePoll(() => void reconcilePlugins(), RECONCILE_MS, { immediate: false });
}

// Before a plug-in action runs in a hidden page: the folder is read first when the last reading is
// older than the poll's period, so a plug-in changed meanwhile runs as fresh as in a shown page.
export async function reconcileBeforeRun(): Promise<void> {
  if (pageVisible() || Date.now() - reconciledAt < RECONCILE_MS) return;
  await reconcileOnce();
}

let watchers: Array<() => void> = [];
function startWatching(): void {
  if (started) return;
  started = true;
  startPluginHotReload();
  watchers.push(onPluginSwitch(() => void reconcilePlugins()));
}

export async function retryLoadPlugin(id: string): Promise<boolean> {
  const f = failed.get(id);
  if (!f) return false;
  failed.delete(id);
  notify();
  // A fresh listing: a mended entry has a new modification time, so a new module address.
  await listPlugins().catch(() => []);
  const entry = listed.get(id) ?? f.discovered;
  if (!entry) return false;
  try {
    await loadPlugin(entry);
    reloadLogged.delete(id);
    return true;
  } catch (e) {
    failed.set(id, { id, error: reasonOf(e), discovered: entry });
    notify();
    return false;
  }
}

export { reconcileOnce };

// For tests: back to a fresh page.
export function resetLoader(): void {
  generation += 1;
  for (const id of [...loaded.keys()]) unloadPlugin(id, false);
  discovered.clear();
  listed.clear();
  failed.clear();
  refused = [];
  inFlight.clear();
  reloadLogged.clear();
  pluginsRoot = null;
  resetApprovals();
  stopReconcile?.();
  stopReconcile = null;
  reconciledAt = Number.NEGATIVE_INFINITY;
  for (const w of watchers) w();
  watchers = [];
  started = false;
  notify();
}

export function discoveredManifest(id: string): PluginManifest | undefined {
  return discovered.get(id);
}
export function listedPlugin(id: string): ListedPlugin | undefined {
  return listed.get(id);
}
