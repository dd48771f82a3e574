// Errors of the plug-in host: every message names the plug-in it is about.
export class PluginError extends Error {
  readonly pluginId: string;
  constructor(pluginId: string | undefined, reason: string) {
    const id = pluginId && pluginId !== '' ? pluginId : '?';
    super(`[plugin ${id}] ${reason}`);
    this.name = 'PluginError';
    this.pluginId = id;
  }
}

export class PermissionDeniedError extends Error {
  constructor(pluginId: string, permission: string) {
    super(`[plugin ${pluginId}] missing permission "${permission}" — declare it in manifest.permissions`);
    this.name = 'PermissionDeniedError';
  }
}

export class DomainDeniedError extends Error {
  constructor(pluginId: string, list: 'httpHosts' | 'wsHosts' | 'fsRead', target: string) {
    super(`[plugin ${pluginId}] ${list} url "${target}" not in manifest allowlist`);
    this.name = 'DomainDeniedError';
  }
}

// The reason of a failure as text: an Error's message, else the value itself.
export function reasonOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}
