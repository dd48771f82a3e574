// The host object a plug-in's code is given: every service it may use, checked against its
// manifest (permissions and allow-lists) before any command reaches the back end.
import { emit, invoke } from '../lib/bridge';
import { t } from '../i18n';
import { normalizeAppIcon } from '../icons/normalizeAppIcon';
import { sonnerNotifier, type Notifier } from '../shell/notify';
import { globAllowed, hostOf, isHostAllowed, pathAllowed, expandHome } from './allowLists';
import { DomainDeniedError, PermissionDeniedError } from './errors';
import { pluginIconString } from './icons';
import type { PluginManifest } from './manifest';
import { pluginConfig } from './pluginConfig';
import { secretStore } from './secrets';
import { connect, type ConnectOptions, type WsHandle } from './wsPool';

export type ButtonContext = { actionType: string; actionValue: string; buttonId: string };

// What the button editor lends a plug-in's editor; absent on settings pages.
export type EditorBinding = {
  label: string;
  setLabel(label: string): void;
  setSubLabel(subLabel: string): void;
  setIcon(icon: string | null): void;
  setNaturalIcon(icon: string | null): void;
  setToggleIcon(icon: string | null): void;
  getCapability(name: string): unknown;
};

export type HostVariant =
  | { kind: 'editor'; editor: EditorBinding }
  | { kind: 'settings' }
  | { kind: 'execution'; button: ButtonContext | null };

export type HttpOptions = { headers?: Record<string, string>; body?: unknown; timeout?: number };
export type HttpResponse = { status: number; headers: Record<string, string>; body: unknown };
export type PopoverRow = Record<string, unknown>;

export type PluginHost = ReturnType<typeof createPluginHost>;

let notifier: Notifier = sonnerNotifier;
export function setHostNotifier(n: Notifier): void {
  notifier = n;
}

let homeDir: Promise<string> | null = null;
function home(): Promise<string> {
  homeDir ??= invoke<string>('plugin_fs_home_dir').catch((e) => {
    homeDir = null;
    throw e;
  });
  return homeDir;
}
export function resetHostCaches(): void {
  homeDir = null;
}

// "buttons-changed" 80 ms after the last patch that asked for it.
let changedTimer: ReturnType<typeof setTimeout> | null = null;
function scheduleButtonsChanged(): void {
  if (changedTimer) clearTimeout(changedTimer);
  changedTimer = setTimeout(() => {
    changedTimer = null;
    void emit('buttons-changed');
  }, 80);
}

type IconPatch = { actionType: string; actionValue: string | null; icon: string | null; toggleIcon: string | null };

// Icon patches of one plug-in, keyed by action type and value, sent together at the end of the turn.
function iconBatcher(id: string) {
  const patches = new Map<string, IconPatch>();
  let queued = false;
  const flush = () => {
    queued = false;
    const list = [...patches.values()];
    patches.clear();
    if (list.length === 0) return;
    invoke('patch_button_icons_batch', { patches: list, notifyPatch: true }).then(
      () => scheduleButtonsChanged(),
      (e) => console.error(`[plugin ${id}] wire icon batch patch failed:`, e),
    );
  };
  return (actionType: string, actionValue: string | null, field: 'icon' | 'toggleIcon', value: string | null) => {
    const key = `${actionType}\n${actionValue ?? ''}`;
    const p = patches.get(key) ?? { actionType, actionValue, icon: null, toggleIcon: null };
    p[field] = value;
    patches.set(key, p);
    if (!queued) {
      queued = true;
      setTimeout(flush, 0);
    }
  };
}

export function createPluginHost(manifest: PluginManifest, variant: HostVariant, builtin = false) {
  const id = manifest.id;
  const perms = new Set(manifest.permissions ?? []);
  const need = (permission: string) => {
    if (!perms.has(permission)) throw new PermissionDeniedError(id, permission);
  };
  // Members that reject rather than throw: the check runs inside the promise.
  const guarded =
    <A extends unknown[], R>(permission: string, fn: (...a: A) => Promise<R>) =>
    async (...a: A): Promise<R> => {
      need(permission);
      return fn(...a);
    };
  const editor = variant.kind === 'editor' ? variant.editor : null;
  const button = variant.kind === 'execution' ? variant.button : null;
  const execution = variant.kind === 'execution';
  const patchIcon = iconBatcher(id);
  const iconOf = (icon: unknown) => (icon === null || icon === undefined ? null : pluginIconString(icon) || null);

  // Label patch of the pressed button: texts of one run merged over 300 ms.
  let pendingLabel: { label?: string; subLabel?: string } = {};
  let labelTimer: ReturnType<typeof setTimeout> | null = null;
  const patchLabel = (field: 'label' | 'subLabel', text: string) => {
    pendingLabel[field] = text;
    if (labelTimer) clearTimeout(labelTimer);
    labelTimer = setTimeout(() => {
      labelTimer = null;
      const texts = pendingLabel;
      pendingLabel = {};
      if (!button || (texts.label === undefined && texts.subLabel === undefined)) return;
      invoke('patch_button_label', {
        actionType: button.actionType,
        actionValue: button.actionValue,
        label: texts.label ?? null,
        subLabel: texts.subLabel ?? null,
        icon: null,
      }).then(
        () => scheduleButtonsChanged(),
        (e) => console.error(`[plugin ${id}] wire label patch failed:`, e),
      );
    }, 300);
  };

  const http =
    (method: 'GET' | 'POST') =>
    async (url: string, options: HttpOptions = {}): Promise<HttpResponse> => {
      const h = hostOf(url);
      if (!h || !isHostAllowed(manifest.httpHosts, h.host)) throw new DomainDeniedError(id, 'httpHosts', url);
      return invoke<HttpResponse>('plugin_http_request', {
        req: {
          method,
          url,
          headers: options.headers ?? {},
          body: options.body ?? null,
          timeoutMs: options.timeout ?? null,
          // The back end checks every redirect against the same list.
          allowedHosts: manifest.httpHosts ?? [],
        },
      });
    };

  const fsChecked =
    <R>(path: string, run: (expanded: string) => Promise<R>, glob = false) =>
    async (): Promise<R> => {
      need('fsRead');
      const h = await home();
      const ok = glob ? globAllowed(manifest.fsRead, path, h) : pathAllowed(manifest.fsRead, path, h);
      if (!ok) throw new DomainDeniedError(id, 'fsRead', path);
      return run(expandHome(path, h));
    };

  const translate = (key: string, values?: Record<string, unknown>) => t(`actions.${id}.${key}`, values, key);

  return {
    get label() {
      return editor?.label ?? '';
    },
    setLabel(text: string) {
      if (editor) editor.setLabel(text);
      else if (execution) patchLabel('label', text);
    },
    setSubLabel(text: string) {
      if (editor) editor.setSubLabel(text);
      else if (execution) patchLabel('subLabel', text);
    },
    setIcon(icon: unknown) {
      if (editor) editor.setIcon(iconOf(icon));
      else if (button) patchIcon(button.actionType, button.actionValue, 'icon', iconOf(icon));
    },
    setNaturalIcon(icon: unknown) {
      if (editor) editor.setNaturalIcon(iconOf(icon));
      else if (button) patchIcon(button.actionType, button.actionValue, 'icon', iconOf(icon));
    },
    setToggleIcon(icon: unknown) {
      if (editor) editor.setToggleIcon(iconOf(icon));
      else if (button) patchIcon(button.actionType, button.actionValue, 'toggleIcon', iconOf(icon));
    },
    showPopover(rows: PopoverRow[]) {
      if (!button) return;
      invoke('plugin_emit_popover', { buttonId: button.buttonId, rows }).catch((e) =>
        console.error(`[plugin ${id}] showPopover failed:`, e),
      );
    },
    patchButtonIcon(actionId: string, icon: unknown) {
      if (execution) patchIcon(`${id}:${actionId}`, null, 'icon', iconOf(icon));
    },
    http: { get: http('GET'), post: http('POST') },
    secrets: {
      get: (name: string) => secretStore.get(id, name),
      set: (name: string, value: string) => secretStore.set(id, name, value),
      delete: (name: string) => secretStore.delete(id, name),
    },
    getCapability(name: string): unknown {
      return editor ? editor.getCapability(name) : null;
    },
    toast(message: string, options: { tone?: string } = {}) {
      if (execution) {
        const text = translate(message);
        invoke('plugin_emit_toast', { message: text, tone: options.tone ?? 'info', pluginId: id }).catch((e) =>
          console.error(`[plugin ${id}] toast forward failed:`, e),
        );
        return;
      }
      const text = t(message, undefined, message);
      const tone =
        options.tone === 'error'
          ? 'error'
          : options.tone === 'warn'
            ? 'warning'
            : options.tone === 'success'
              ? 'success'
              : 'info';
      notifier.show(tone, text);
    },
    openSettings(section?: string) {
      need('openSettings');
      void emit('open-settings', section ?? id);
    },
    t: translate,
    config: {
      get: () => pluginConfig.get(id),
      set: (value: unknown) => pluginConfig.set(id, value),
      subscribe: (listener: (v: unknown) => void) => pluginConfig.subscribe(id, listener),
    },
    ws: {
      connect(address: string, options?: ConnectOptions): WsHandle {
        const h = hostOf(address);
        if (!h || !isHostAllowed(manifest.wsHosts, h.host, h.port)) throw new DomainDeniedError(id, 'wsHosts', address);
        return connect(address, options);
      },
    },
    utils: {
      fetchPageMetadata: guarded('pageMetadata', (url: string) => fetchPageMetadata(url)),
      fs: {
        readText: (path: string, o: { maxBytes?: number } = {}) =>
          fsChecked(path, (p) => invoke<string>('plugin_fs_read_text', { path: p, maxBytes: o.maxBytes ?? null }))(),
        readBytes: (path: string, o: { maxBytes?: number } = {}) =>
          // The window's bridge answers this command with bytes; a bridge without a window host
          // (a browser) with their numbers.
          fsChecked(path, async (p) => {
            const got = await invoke<Uint8Array | number[]>('plugin_fs_read_bytes_binary', {
              path: p,
              maxBytes: o.maxBytes ?? null,
            });
            return got instanceof Uint8Array ? got : Uint8Array.from(got);
          })(),
        stat: (path: string) => fsChecked(path, (p) => invoke('plugin_fs_stat', { path: p }))(),
        sqliteGet: (path: string, q: { table: string; keyCol: string; valueCol: string; key: string }) =>
          fsChecked(path, (p) => invoke<string | null>('plugin_sqlite_get_text', { path: p, ...q }))(),
        // A walk stops at the back end's bounds; its matches so far then carry why, as `cut`.
        glob: (pattern: string) =>
          fsChecked(
            pattern,
            async (p) => {
              const r = await invoke<{ entries: unknown[]; cut: string | null }>('plugin_fs_glob', {
                pattern: p,
                withNote: true,
              });
              return r.cut ? Object.assign(r.entries, { cut: r.cut }) : r.entries;
            },
            true,
          )(),
      },
      claudeUsage: guarded('claudeUsage', () => invoke('claude_code_usage')),
      claudeOAuthLogin: guarded('claudeUsage', () => invoke('claude_oauth_login')),
      claudeOAuthLogout: guarded('claudeUsage', () => invoke('claude_oauth_logout')),
      claudeOAuthStatus: guarded('claudeUsage', () => invoke('claude_oauth_status')),
      claudeWebLogin: guarded('claudeUsage', async () => {
        void emit('open-claude-login');
        throw new Error('dialog');
      }),
    },
    input: {
      type: guarded('input', (text: string) => invoke('plugin_type_text', { text })),
    },
    // The built-in plug-ins are part of the program: they reach the back end's commands directly.
    desktop: {
      invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
        if (!builtin)
          return Promise.reject(new Error(`[plugin ${id}] desktop commands are only for built-in plug-ins`));
        return invoke<T>(cmd, args);
      },
    },
  };
}

export async function fetchPageMetadata(url: string): Promise<{ title: string | null; iconDataUrl: string | null }> {
  let m: { title?: string | null; icon?: string | null };
  try {
    m = await invoke('fetch_page_metadata', { url });
  } catch {
    return { title: null, iconDataUrl: null };
  }
  let iconDataUrl: string | null = null;
  if (m?.icon) iconDataUrl = await normalizeAppIcon(m.icon).catch(() => null);
  const title = m?.title?.trim() || null;
  return { title, iconDataUrl };
}
