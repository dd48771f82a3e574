// The listeners of one store and a version that counts its changes, so that a view can take the
// version as its useSyncExternalStore snapshot. A listener added or removed while a change is being
// told takes effect from the next one. With `threwLog`, a listener that throws is logged under that
// text and the others are still told; without it the throw reaches the one who changed the store.
export type Listeners<A extends unknown[] = []> = {
  subscribe: (listener: (...args: A) => void) => () => void;
  notify: (...args: A) => void;
  version: () => number;
  size: () => number;
};

export function createListeners<A extends unknown[] = []>(threwLog?: string): Listeners<A> {
  const set = new Set<(...args: A) => void>();
  let version = 0;
  return {
    subscribe: (listener) => {
      set.add(listener);
      return () => void set.delete(listener);
    },
    notify: (...args) => {
      version += 1;
      for (const listener of [...set]) {
        if (threwLog === undefined) listener(...args);
        else
          try {
            listener(...args);
          } catch (e) {
            console.error(threwLog, e);
          }
      }
    },
    version: () => version,
    size: () => set.size,
  };
}
