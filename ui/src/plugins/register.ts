// Starts the plug-in host with the page: the approval dialog, the loader, the settings pages of
// loaded plug-ins, and once the plug-ins are in: their events, the button meta sync and install links.
import { registerDialog } from '../shell/dialogSlots';
import { setSettingsSectionResolver } from '../shell/settingsSection';
import type { ShellStore } from '../shell/store';
import { listen } from '../lib/bridge';
import { startButtonMetaSync } from '../actions/metaSync';
import { ApprovalDialog } from './ApprovalDialog';
import { startPluginEvents } from './dispatch';
import { discoverAndLoadPlugins, isLoadedPlugin } from './loader';
import { installPluginTexts } from './texts';
import { startInstallLinks } from './installLink';

export function startPluginHost(store: ShellStore): Promise<void> {
  installPluginTexts();
  registerDialog('pluginApproval', ApprovalDialog);
  setSettingsSectionResolver((p) => (typeof p === 'string' && isLoadedPlugin(p) ? `plugin:${p}` : null));
  return discoverAndLoadPlugins().finally(() => {
    void startPluginEvents(listen);
    startButtonMetaSync(store);
    void startInstallLinks();
  });
}
