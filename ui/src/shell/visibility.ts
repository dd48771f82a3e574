// Whether the main window is on screen. The window host unmaps a hidden or minimised window, which
// the page hears as `visibilitychange`; a page without a document counts as visible.

export function pageVisible(): boolean {
  return typeof document === 'undefined' || document.visibilityState !== 'hidden';
}

export function onVisibilityChange(fn: (visible: boolean) => void): () => void {
  if (typeof document === 'undefined') return () => {};
  const handler = () => fn(pageVisible());
  document.addEventListener('visibilitychange', handler);
  return () => document.removeEventListener('visibilitychange', handler);
}

// Runs `tick` every `ms` while the window is visible: once at start when visible, never while
// hidden, and at once again when the window comes back. Returns the stop function.
export function visiblePoll(tick: () => void, ms: number, { immediate = true } = {}): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  const run = () => {
    if (timer === null) timer = setInterval(tick, ms);
  };
  const halt = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  if (pageVisible()) {
    if (immediate) tick();
    run();
  }
  const unlisten = onVisibilityChange((visible) => {
    if (visible) {
      if (timer === null) tick();
      run();
    } else halt();
  });
  return () => {
    unlisten();
    halt();
  };
}

// Structural equality of JSON-like values, so that a poll that brings the same answer changes nothing.
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bb = b as unknown[];
    return a.length === bb.length && a.every((v, i) => sameValue(v, bb[i]));
  }
  const ka = Object.keys(a as object);
  const kb = Object.keys(b as object);
  if (ka.length !== kb.length) return false;
  return ka.every(
    (k) =>
      Object.prototype.hasOwnProperty.call(b, k) &&
      sameValue((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]),
  );
}
