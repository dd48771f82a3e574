// The application's version, asked once per page; null until known or when it cannot be read.
import { useEffect, useState } from 'react';
import { invoke } from '../lib/bridge';

let asked: Promise<string | null> | null = null;
let known: string | null = null;

export function appVersion(): Promise<string | null> {
  asked ??= invoke<string>('plugin:app|version').then(
    (v) => (known = typeof v === 'string' && v ? v : null),
    () => null,
  );
  return asked;
}

export function useAppVersion(): string | null {
  const [v, setV] = useState(known);
  useEffect(() => {
    let live = true;
    void appVersion().then((x) => live && setV(x));
    return () => {
      live = false;
    };
  }, []);
  return v;
}
