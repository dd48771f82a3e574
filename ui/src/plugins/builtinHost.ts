// The host the built-in action editors get: the button editor's label and icon setters, the page
// lookup and the WebSocket pool; services they never use fail plainly.
import { emit } from '../lib/bridge';
import { t } from '../i18n';
import { fetchPageMetadata, type EditorBinding } from './host';
import { builtInIconString, pluginIconString } from './icons';
import { connect, type ConnectOptions } from './wsPool';

const unwired = (member: string) => () => {
  throw new Error(`[plugin host] ${member} is not yet wired up in prototype`);
};

// `elementTree`: the element-tree editors keep an icon's colour and get no capabilities.
export function createBuiltInHost(editor: EditorBinding, elementTree: boolean) {
  const iconOf = (icon: unknown): string | null => {
    if (icon === null || icon === undefined) return null;
    if (typeof icon === 'string') return icon;
    return (elementTree ? pluginIconString(icon) : builtInIconString(icon)) || null;
  };
  return {
    get label() {
      return editor.label;
    },
    setLabel: (text: string) => editor.setLabel(text),
    setSubLabel: (text: string) => editor.setSubLabel(text),
    setIcon: (icon: unknown) => editor.setIcon(iconOf(icon)),
    setNaturalIcon: (icon: unknown) => editor.setNaturalIcon(iconOf(icon)),
    setToggleIcon: (icon: unknown) => editor.setToggleIcon(iconOf(icon)),
    showPopover: () => {},
    patchButtonIcon: () => {},
    http: { get: unwired('http.get'), post: unwired('http.post') },
    secrets: { get: unwired('secrets.get'), set: unwired('secrets.set'), delete: unwired('secrets.delete') },
    getCapability: (name: string): unknown => (elementTree ? null : (editor.getCapability(name) ?? null)),
    toast: () => {},
    openSettings: (section?: string) => void emit('open-settings', section ?? 'general'),
    t: (key: string, values?: Record<string, unknown>) => t(key, values),
    config: {
      get: () => null,
      set: () => {
        throw new Error('host.config not available for builtins');
      },
      subscribe: () => () => {},
    },
    ws: { connect: (address: string, options?: ConnectOptions) => connect(address, options) },
    utils: {
      fetchPageMetadata,
      fs: {
        readText: unwired('utils.fs.readText'),
        readBytes: unwired('utils.fs.readBytes'),
        stat: unwired('utils.fs.stat'),
        sqliteGet: unwired('utils.fs.sqliteGet'),
        glob: unwired('utils.fs.glob'),
      },
      claudeUsage: unwired('utils.claudeUsage'),
      claudeOAuthLogin: unwired('utils.claudeOAuthLogin'),
      claudeOAuthLogout: unwired('utils.claudeOAuthLogout'),
      claudeOAuthStatus: unwired('utils.claudeOAuthStatus'),
      claudeWebLogin: unwired('utils.claudeWebLogin'),
    },
    input: { type: unwired('input.type') },
  };
}

export type BuiltInHost = ReturnType<typeof createBuiltInHost>;
