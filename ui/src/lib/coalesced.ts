// Runs `load` one at a time. Calls made while it runs are folded into one more run after it, which
// all of them await: a run that starts after a call sees what that call was made for. A burst of
// change events (a phone filling a page) then costs two listings, not one per event.
export function coalesced(load: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let next: Promise<void> | null = null;
  const start = (): Promise<void> => {
    const run: Promise<void> = load().finally(() => {
      if (running === run) running = null;
    });
    running = run;
    return run;
  };
  return () => {
    if (!running) return start();
    next ??= running
      .catch(() => undefined)
      .then(() => {
        next = null;
        return start();
      });
    return next;
  };
}
