// The settings dialog's plug-in part: the list page and one page per loaded plug-in with settings,
// system plug-ins first, then the others under their own heading.
import { useSyncExternalStore, type ReactNode } from 'react';
import { t } from '../i18n';
import { getPluginsVersion, listLoadedPlugins, subscribePlugins } from './loader';
import { PluginListPage } from './PluginListPage';
import { PluginSettingsSection } from './SettingsPage';

export type SidebarEntry = { key: string; label: string } | { heading: string };

export function pluginSidebar(): SidebarEntry[] {
  const withSettings = listLoadedPlugins().filter((p) => p.hasSettings);
  const system = withSettings.filter((p) => p.system);
  const others = withSettings.filter((p) => !p.system);
  return [
    ...system.map((p) => ({ key: `plugin:${p.manifest.id}`, label: p.manifest.name })),
    { key: 'plugins', label: t('settings.sidebar.plugins') },
    ...(others.length > 0 ? [{ heading: t('settings.sidebar.pluginsGroup') }] : []),
    ...others.map((p) => ({ key: `plugin:${p.manifest.id}`, label: p.manifest.name })),
  ];
}

export function usePluginSidebar(): SidebarEntry[] {
  useSyncExternalStore(subscribePlugins, getPluginsVersion, getPluginsVersion);
  return pluginSidebar();
}

export function isPluginSection(key: string): boolean {
  return key === 'plugins' || key.startsWith('plugin:');
}

export function pluginSectionBody(key: string): ReactNode {
  if (key === 'plugins') return <PluginListPage />;
  return <PluginSettingsSection id={key.slice('plugin:'.length)} />;
}
