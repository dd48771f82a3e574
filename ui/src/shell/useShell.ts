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

// The PIN's seconds left, for the countdowns: re-renders once a second while a PIN is held.
export function useCountdown(): number {
  const store = useShellStore();
  return useSyncExternalStore(store.subscribeCountdown, store.countdown, store.countdown);
}
