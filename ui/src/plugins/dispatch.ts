// Plug-in actions run when the back end emits "plugin-execute"; phone connections and Claude
// sign-ins reach the plug-ins' callbacks. Every failure stays inside its run.
import { invoke, type Unlisten } from '../lib/bridge';
import { reasonOf } from './errors';
import { executionHost, loadedPlugin, loadedPlugins, reconcileBeforeRun } from './loader';

export type ExecutePayload = { actionType?: string; actionValue?: string; buttonId?: string };

export async function runPluginAction(p: ExecutePayload): Promise<void> {
  try {
    const actionType = typeof p?.actionType === 'string' ? p.actionType : '';
    const colon = actionType.indexOf(':');
    if (colon < 0) {
      console.warn(`[plugin] dispatch: no namespace in "${actionType}"`);
      return;
    }
    const id = actionType.slice(0, colon);
    await reconcileBeforeRun();
    const plugin = loadedPlugin(id);
    if (!plugin) {
      console.info(`[plugin] dispatch: no loaded plugin "${id}" for action "${actionType}"`);
      return;
    }
    const ex = plugin.executors.get(actionType);
    if (!ex) {
      console.warn(`[plugin] dispatch: plugin "${id}" has no executor for "${actionType}"`);
      return;
    }
    if (!ex.onExecute) return;
    const actionValue = typeof p.actionValue === 'string' ? p.actionValue : '';
    const host = executionHost(plugin, {
      actionType,
      actionValue,
      buttonId: typeof p.buttonId === 'string' ? p.buttonId : '',
    });
    let state: unknown;
    try {
      state = ex.parse(actionValue);
    } catch (e) {
      console.error(`[plugin ${id}] parse failed:`, e);
      return;
    }
    try {
      await ex.onExecute(ex.kind === 'fields' ? { state, host } : { wire: state, host });
    } catch (e) {
      console.error(`[plugin ${id}] onExecute threw:`, e);
      await invoke('plugin_emit_toast', {
        message: `${plugin.manifest.name}: ${reasonOf(e)}`,
        tone: 'error',
        pluginId: id,
      }).catch(() => {});
    }
  } catch (e) {
    console.error('[plugin] wire dispatch failed:', e);
  }
}

function callAll(pick: 'mobileConnectCallbacks' | 'claudeLoginCallbacks', what: string): void {
  for (const p of loadedPlugins()) {
    for (const cb of p[pick]) {
      try {
        const r = cb();
        if (r && typeof (r as Promise<unknown>).catch === 'function')
          (r as Promise<unknown>).catch((e) => console.error(`[plugin ${p.manifest.id}] ${what} threw:`, e));
      } catch (e) {
        console.error(`[plugin ${p.manifest.id}] ${what} threw:`, e);
      }
    }
  }
}

type Listen = <T>(event: string, fn: (p: T) => void) => Promise<Unlisten>;

export async function startPluginEvents(listen: Listen): Promise<Unlisten[]> {
  return Promise.all([
    listen<ExecutePayload>('plugin-execute', (p) => void runPluginAction(p)),
    listen('mobile-connected', () => callAll('mobileConnectCallbacks', 'onMobileConnect')),
    listen('claude-login-success', () => {
      if (typeof window !== 'undefined') window.dispatchEvent(new Event('vorpane:claude-login-success'));
      callAll('claudeLoginCallbacks', 'onClaudeLogin');
    }),
  ]);
}
