// Approval of a plug-in version, asked from its manifest before any of its code is imported: a stored
// decision, else a first-in first-out queue that the approval dialog works through. A decision covers
// the folder and the digest of the manifest and code the back end listed: other files are asked
// again. A second request for what is already waiting joins it; one for changed files withdraws the
// waiting question and takes its place.
import type { PluginManifest } from './manifest';
import { approvalKey, readItem, writeItem } from './storage';
import { createListeners } from '../lib/listeners';

export type Decision = 'approved' | 'denied';
// What a decision covers, as the back end listed it.
export type Binding = { folder?: string; digest?: string };
export type ApprovalRequest = {
  manifest: PluginManifest;
  binding: Binding;
  complete: (d: Decision) => void;
};

const queue: ApprovalRequest[] = [];
// By plug-in id: the request waiting, what it asks about, and how to withdraw it.
const waiting = new Map<
  string,
  { what: string; p: Promise<Decision | 'withdrawn'>; withdraw: (next: ApprovalRequest) => void }
>();
const changes = createListeners('[plugin] subscriber threw:');
const changed = changes.notify;

export const subscribeApprovals = changes.subscribe;
// Changes with every change of the queue, also one behind the shown request.
export const approvalsVersion = changes.version;
export function currentApproval(): ApprovalRequest | null {
  return queue[0] ?? null;
}
export function waitingApprovals(): number {
  return queue.length;
}
// "나중에": the shown request goes to the back of the queue, still undecided, so the next one can
// be answered first.
export function deferApproval(): void {
  if (queue.length < 2) return;
  queue.push(queue.shift()!);
  changed();
}

// The stored form: the decision, then the digest and folder it covers.
const stored = (d: Decision, b: Binding) => (b.digest ? `${d}:${b.digest}:${b.folder ?? ''}` : d);

export function storedDecision(id: string, version: string, binding: Binding): Decision | null {
  const v = readItem(approvalKey(id, version));
  for (const d of ['approved', 'denied'] as const) if (v === stored(d, binding)) return d;
  return null;
}

// `system` says whether this is a built-in plug-in whose manifest marks it so (no approval).
// 'withdrawn': the files changed while the question waited, and the new ones are asked for.
export function requestApproval(
  manifest: PluginManifest,
  system: boolean,
  binding: Binding = {},
): Promise<Decision | 'withdrawn'> {
  if (system) return Promise.resolve('approved');
  const decided = storedDecision(manifest.id, manifest.version, binding);
  if (decided) return Promise.resolve(decided);
  const id = manifest.id;
  const what = JSON.stringify([manifest, binding]);
  const joined = waiting.get(id);
  if (joined?.what === what) return joined.p;
  let settle: (d: Decision | 'withdrawn') => void = () => {};
  const p = new Promise<Decision | 'withdrawn'>((resolve) => (settle = resolve));
  const req: ApprovalRequest = {
    manifest,
    binding,
    complete: (d) => {
      if (waiting.get(id)?.p !== p) return;
      try {
        writeItem(approvalKey(id, manifest.version), stored(d, binding));
      } catch {
        // the decision holds for this page life only
      }
      waiting.delete(id);
      const i = queue.indexOf(req);
      if (i >= 0) queue.splice(i, 1);
      settle(d);
      changed();
    },
  };
  const withdraw = (next: ApprovalRequest) => {
    const i = queue.indexOf(req);
    if (i >= 0) queue.splice(i, 1, next);
    else queue.push(next);
    settle('withdrawn');
  };
  if (joined) joined.withdraw(req);
  else queue.push(req);
  waiting.set(id, { what, p, withdraw });
  changed();
  return p;
}

// For tests: drop every waiting request.
export function resetApprovals(): void {
  queue.length = 0;
  waiting.clear();
  changed();
}
