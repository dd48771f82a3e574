// What the first view does not need (the settings, the button and action editors, the plug-in
// host) is loaded once a view has shown, so that the page's start parses only the shell and its
// first view. When no view shows (the back end does not answer), they load after a few seconds.
type Job = () => unknown;

const FALLBACK_MS = 3000;
// A page whose window is hidden paints no frames: then the jobs start after this long.
const UNPAINTED_MS = 250;
let waiting: Job[] = [];
let chain: Promise<unknown> | null = null;
let fallback: ReturnType<typeof setTimeout> | null = null;
let shown = false;

// One job after another: a later one may rely on what an earlier one installed. Each starts from a
// task of its own, so that input waiting meanwhile is handled between two chunks.
function enqueue(job: Job): void {
  chain = (chain ?? Promise.resolve())
    .then(() => new Promise((resolve) => setTimeout(resolve, 0)))
    .then(job)
    .catch((e) => console.error('[start] deferred loading failed:', e));
}

export function afterFirstView(...jobs: Job[]): void {
  if (chain) {
    jobs.forEach(enqueue);
    return;
  }
  waiting.push(...jobs);
  fallback ??= setTimeout(begin, FALLBACK_MS);
}

function begin(): void {
  if (chain) return;
  if (fallback) clearTimeout(fallback);
  chain = Promise.resolve();
  const jobs = waiting;
  waiting = [];
  jobs.forEach(enqueue);
}

export function viewHasShown(): boolean {
  return shown;
}

// The view has been committed: the jobs start once its frame has been painted (a task queued from
// the next animation frame runs after that frame).
export function firstViewShown(): void {
  if (shown || chain) return;
  shown = true;
  requestAnimationFrame(() => setTimeout(begin, 0));
  setTimeout(begin, UNPAINTED_MS);
}
