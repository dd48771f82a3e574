// Runs `load` one at a time. Calls made while it runs are folded into one more run after it, which
// all of them await: a run that starts after a call sees what that call was made for. A burst of
// change events (a phone filling a page) then costs two listings, not one per event. `superseded`
// tells a run that another was asked for since it started, so that what it read may already be old
// and is better not shown (the next run shows what is current).
export function coalesced(load: (superseded: () => boolean) => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let next: Promise<void> | null = null;
  let asked = 0;
  const start = (): Promise<void> => {
    const at = asked;
    const run: Promise<void> = load(() => asked !== at).finally(() => {
      if (running === run) running = null;
    });
    running = run;
    return run;
  };
  return () => {
    asked += 1;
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
