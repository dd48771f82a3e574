// The web view's local storage as the plug-in host uses it: switches, approvals and settings.
// Storage that cannot be read or written is treated as empty and its errors are dropped.
export const enabledKey = (id: string) => `plugin-enabled:${id}`;
export const approvalKey = (id: string, version: string) => `plugin-approval:${id}:${version}`;
export const settingsKey = (id: string) => `plugin-settings:${id}`;

function store(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function readItem(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

// Throws when the storage refuses the write; callers decide whether that matters.
export function writeItem(key: string, value: string | null): void {
  const s = store();
  if (!s) throw new Error('local storage unavailable');
  if (value === null) s.removeItem(key);
  else s.setItem(key, value);
}

export function keysWithPrefix(prefix: string): string[] {
  const s = store();
  if (!s) return [];
  const out: string[] = [];
  try {
    for (let i = 0; i < s.length; i++) {
      const k = s.key(i);
      if (k !== null && k.startsWith(prefix)) out.push(k);
    }
  } catch {
    return out;
  }
  return out;
}
