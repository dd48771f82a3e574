// Installing a plug-in again by id: its approval decisions are forgotten, it is switched on and
// loaded afresh, asking for approval.
import { invoke } from '../lib/bridge';
import { keysWithPrefix, writeItem, approvalKey } from './storage';
import {
  discoveredManifest,
  isLoadedPlugin,
  isPluginEnabled,
  loadedPlugin,
  pluginLoadSettled,
  reconcilePlugins,
  setPluginEnabled,
  unloadPlugin,
} from './loader';

export async function reinstallPlugin(id: string): Promise<boolean> {
  const version = loadedPlugin(id)?.version ?? discoveredManifest(id)?.version;
  const forget = (k: string) => {
    try {
      writeItem(k, null);
    } catch {
      // nothing stored
    }
  };
  if (version) forget(approvalKey(id, version));
  for (const k of keysWithPrefix(`plugin-approval:${id}:`)) forget(k);
  if (!isPluginEnabled(id)) setPluginEnabled(id, true);
  if (isLoadedPlugin(id)) unloadPlugin(id);
  try {
    await invoke<string[]>('install_bundled_plugins');
  } catch {
    // the built-in copies stay as they are
  }
  await reconcilePlugins();
  // The pass does not wait for the user's answer; the install link does.
  await pluginLoadSettled(id);
  return isLoadedPlugin(id) || discoveredManifest(id) !== undefined;
}
