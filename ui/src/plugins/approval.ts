// Approval of a plug-in version, asked from its manifest before any of its code is imported: a stored
// decision, else a first-in first-out queue that the approval dialog works through. A second request
// for a version already waiting joins it.
import type { PluginManifest } from './manifest';
import { approvalKey, readItem, writeItem } from './storage';
import { createListeners } from '../lib/listeners';

export type Decision = 'approved' | 'denied';
export type ApprovalRequest = { manifest: PluginManifest; complete: (d: Decision) => void };

const queue: ApprovalRequest[] = [];
const waiting = new Map<string, Promise<Decision>>();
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

export function storedDecision(id: string, version: string): Decision | null {
  const v = readItem(approvalKey(id, version));
  return v === 'approved' || v === 'denied' ? v : null;
}

// `system` says whether this is a built-in plug-in whose manifest marks it so (no approval).
export function requestApproval(manifest: PluginManifest, system: boolean): Promise<Decision> {
  if (system) return Promise.resolve('approved');
  const stored = storedDecision(manifest.id, manifest.version);
  if (stored) return Promise.resolve(stored);
  const key = `${manifest.id}\n${manifest.version}`;
  const joined = waiting.get(key);
  if (joined) return joined;
  const p = new Promise<Decision>((resolve) => {
    queue.push({
      manifest,
      complete: (d) => {
        try {
          writeItem(approvalKey(manifest.id, manifest.version), d);
        } catch {
          // the decision holds for this page life only
        }
        waiting.delete(key);
        const i = queue.findIndex((r) => r.manifest === manifest);
        if (i >= 0) queue.splice(i, 1);
        resolve(d);
        changed();
      },
    });
  });
  waiting.set(key, p);
  changed();
  return p;
}

// For tests: drop every waiting request.
export function resetApprovals(): void {
  queue.length = 0;
  waiting.clear();
  changed();
}
