// Each plug-in's settings, kept as JSON text in the web view's local storage and watched by the
// plug-in's code and its settings page. Secret fields never come here (see secrets.ts).
import { createListeners, type Listeners } from '../lib/listeners';
import { readItem, settingsKey, writeItem } from './storage';

type Record_ = { value: unknown; loaded: boolean; subscribers: Listeners<[unknown]> };
const records = new Map<string, Record_>();

function recordOf(id: string): Record_ {
  let r = records.get(id);
  if (!r) {
    r = { value: null, loaded: false, subscribers: createListeners('[pluginConfig] subscriber threw:') };
    records.set(id, r);
  }
  if (!r.loaded) {
    r.loaded = true;
    const text = readItem(settingsKey(id));
    try {
      r.value = text === null ? null : JSON.parse(text);
    } catch {
      r.value = null;
    }
  }
  return r;
}

export const pluginConfig = {
  get(id: string): unknown {
    return recordOf(id).value;
  },
  set(id: string, value: unknown): void {
    const r = recordOf(id);
    r.value = value === undefined ? null : value;
    try {
      writeItem(settingsKey(id), r.value === null ? null : JSON.stringify(r.value));
    } catch (e) {
      console.error('[pluginConfig] persist failed:', e);
    }
    r.subscribers.notify(r.value);
  },
  subscribe(id: string, listener: (v: unknown) => void): () => void {
    return recordOf(id).subscribers.subscribe(listener);
  },
};

// For tests: forget what was read.
export function resetPluginConfig(): void {
  records.clear();
}
