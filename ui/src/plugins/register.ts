// Starts the plug-in host with the page: the approval dialog, the loader, the settings pages of
// loaded plug-ins, and the button meta sync once the plug-ins are in.
import { registerDialog } from '../shell/dialogSlots';
import { setSettingsSectionResolver } from '../shell/settingsSection';
import type { ShellStore } from '../shell/store';
import { startButtonMetaSync } from '../buttonEditor/metaSync';
import { ApprovalDialog } from './ApprovalDialog';
import { discoverAndLoadPlugins, isLoadedPlugin } from './loader';
import { installPluginTexts } from './texts';
import { startInstallLinks } from './installLink';

export function startPluginHost(store: ShellStore): Promise<void> {
  installPluginTexts();
  registerDialog('pluginApproval', ApprovalDialog);
  setSettingsSectionResolver((p) => (typeof p === 'string' && isLoadedPlugin(p) ? `plugin:${p}` : null));
  return discoverAndLoadPlugins().finally(() => {
    startButtonMetaSync(store);
    void startInstallLinks();
  });
}
