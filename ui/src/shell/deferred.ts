// What the first view does not need (the settings, the button and action editors, the plug-in
// host) is loaded once a view has shown, so that the page's start parses only the shell and its
// first view. When no view shows (the back end does not answer), they load after a few seconds.
type Job = () => unknown;

const FALLBACK_MS = 3000;
let waiting: Job[] = [];
let chain: Promise<unknown> | null = null;
let fallback: ReturnType<typeof setTimeout> | null = null;

// One job after another: a later one may rely on what an earlier one installed.
function enqueue(job: Job): void {
  chain = (chain ?? Promise.resolve()).then(job).catch((e) => console.error('[start] deferred loading failed:', e));
}

export function afterFirstView(...jobs: Job[]): void {
  if (chain) {
    jobs.forEach(enqueue);
    return;
  }
  waiting.push(...jobs);
  fallback ??= setTimeout(firstViewShown, FALLBACK_MS);
}

export function firstViewShown(): void {
  if (chain) return;
  if (fallback) clearTimeout(fallback);
  chain = Promise.resolve();
  const jobs = waiting;
  waiting = [];
  jobs.forEach(enqueue);
}
