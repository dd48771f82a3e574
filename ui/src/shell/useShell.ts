import { createContext, useContext, useSyncExternalStore } from 'react';
import type { ShellState, ShellStore } from './store';

export const ShellContext = createContext<ShellStore | null>(null);

export function useShellStore(): ShellStore {
  const s = useContext(ShellContext);
  if (!s) throw new Error('no shell store');
  return s;
}

export function useShell(): ShellState {
  const store = useShellStore();
  return useSyncExternalStore(store.subscribe, store.getSnapshot, store.getSnapshot);
}
