// The manifest's allow-lists: hosts for HTTP and WebSocket ("*", "host", "host:port", "local") and
// path patterns for file reads ("~/", "**/", "*", "?").

const LOCAL_V4: Array<(p: number[]) => boolean> = [
  (p) => p[0] === 127,
  (p) => p[0] === 10,
  (p) => p[0] === 192 && p[1] === 168,
  (p) => p[0] === 172 && p[1] >= 16 && p[1] <= 31,
  (p) => p[0] === 169 && p[1] === 254,
];

export function isLocalHost(host: string): boolean {
  const h = host.toLowerCase();
  if (h === 'localhost' || h.endsWith('.local') || h === '::1' || h === '[::1]') return true;
  const parts = h.split('.');
  if (parts.length !== 4 || !parts.every((x) => /^\d{1,3}$/.test(x))) return false;
  const n = parts.map(Number);
  if (n.some((x) => x > 255)) return false;
  return LOCAL_V4.some((f) => f(n));
}

export function isHostAllowed(list: readonly string[] | undefined, host: string, port?: string): boolean {
  const l = list ?? [];
  if (l.includes('*')) return true;
  if (port && l.includes(`${host}:${port}`)) return true;
  if (l.includes(host)) return true;
  return l.includes('local') && isLocalHost(host);
}

// Host and port of an address; the port is empty when the address names none or the default one.
export function hostOf(address: string): { host: string; port: string } | null {
  try {
    const u = new URL(address);
    if (u.hostname === '') return null;
    return { host: u.hostname, port: u.port };
  } catch {
    return null;
  }
}

export function expandHome(path: string, home: string): string {
  if (path === '~') return home;
  if (path.startsWith('~/')) return home.replace(/\/+$/, '') + path.slice(1);
  return path;
}

// Normalised for the test only: "/" separators, an upper-case drive root or "/" kept, "." and empty
// segments dropped, ".." resolved; null when ".." climbs above the start.
export function normalizePath(path: string): { root: string; segments: string[]; text: string } | null {
  let p = path.replace(/\\/g, '/');
  let root = '';
  const drive = /^([A-Za-z]):\//.exec(p);
  if (drive) {
    root = `${drive[1].toUpperCase()}:/`;
    p = p.slice(3);
  } else if (p.startsWith('/')) {
    root = '/';
    p = p.slice(1);
  }
  const segments: string[] = [];
  for (const s of p.split('/')) {
    if (s === '' || s === '.') continue;
    if (s === '..') {
      if (segments.length === 0) return null;
      segments.pop();
    } else segments.push(s);
  }
  return { root, segments, text: root + segments.join('/') };
}

function patternRegex(pattern: string): RegExp {
  let re = '';
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i];
    if (c === '*' && pattern[i + 1] === '*') {
      if (pattern[i + 2] === '/') {
        re += '(?:.*/)?';
        i += 2;
      } else {
        re += '.*';
        i += 1;
      }
    } else if (c === '*') re += '[^/]*';
    else if (c === '?') re += '[^/]';
    else re += c.replace(/[.+^${}()|[\]\\]/g, '\\$&');
  }
  return new RegExp(`^${re}$`);
}

function normalizedAbsolute(path: string, home: string): string | null {
  const n = normalizePath(expandHome(path, home));
  return n && n.root !== '' ? n.text : null;
}

export function pathAllowed(patterns: readonly string[] | undefined, path: string, home: string): boolean {
  const p = normalizedAbsolute(path, home);
  if (p === null) return false;
  return (patterns ?? []).some((pat) => {
    const n = normalizedAbsolute(pat, home);
    return n !== null && patternRegex(n).test(p);
  });
}

export function globAllowed(patterns: readonly string[] | undefined, pattern: string, home: string): boolean {
  const g = normalizePath(expandHome(pattern, home));
  if (!g) return false;
  return (patterns ?? []).some((pat) => {
    const n = normalizePath(expandHome(pat, home));
    if (!n) return false;
    if (g.text === n.text) return true;
    const slash = n.text.lastIndexOf('/');
    return slash > 0 && g.text.startsWith(n.text.slice(0, slash + 1));
  });
}
