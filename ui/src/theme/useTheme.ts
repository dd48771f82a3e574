import { useSyncExternalStore } from 'react';
import { effectiveTheme, onThemeChange, type EffectiveTheme } from './theme';

export function useEffectiveTheme(): EffectiveTheme {
  return useSyncExternalStore(onThemeChange, effectiveTheme, effectiveTheme);
}
