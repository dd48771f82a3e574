// Application icons by path: fetched once per page life at 512 pixels, normalised once, shared by
// every face, thumbnail and picker. Concurrent users share one request; failures are not kept.
import { invoke } from '../lib/bridge';
import { normalizeAppIcon } from './normalizeAppIcon';

type Fetch = (path: string) => Promise<string>;

export function createAppIconCache(fetchIcon: Fetch, normalize: (url: string) => Promise<string>) {
  const done = new Map<string, string>();
  const pending = new Map<string, Promise<string>>();
  return {
    peek(path: string): string | undefined {
      return done.get(path);
    },
    get(path: string): Promise<string> {
      const hit = done.get(path);
      if (hit !== undefined) return Promise.resolve(hit);
      const running = pending.get(path);
      if (running) return running;
      const p = fetchIcon(path)
        .then(normalize)
        .then(
          (url) => {
            done.set(path, url);
            pending.delete(path);
            return url;
          },
          (err) => {
            pending.delete(path);
            throw err;
          },
        );
      pending.set(path, p);
      return p;
    },
  };
}

export const appIconCache = createAppIconCache(
  (path) => invoke<string>('extract_app_icon', { path, size: 512 }),
  normalizeAppIcon,
);
