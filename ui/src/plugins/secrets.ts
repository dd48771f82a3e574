// A plug-in's secrets live in the desktop's secret store, reached through the back end; names are
// the plug-in's own (letters, digits, ".", "_", "-").
import { invoke } from '../lib/bridge';

export const secretStore = {
  get: (pluginId: string, name: string) => invoke<string | null>('plugin_secret_get', { pluginId, name }),
  set: (pluginId: string, name: string, value: string) => invoke<null>('plugin_secret_set', { pluginId, name, value }),
  delete: (pluginId: string, name: string) => invoke<null>('plugin_secret_delete', { pluginId, name }),
};
