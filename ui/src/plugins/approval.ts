// Approval of a plug-in version: a stored decision, else a first-in first-out queue that the
// approval dialog works through. A second request for a version already waiting joins it.
import type { PluginManifest } from './manifest';
import { approvalKey, readItem, writeItem } from './storage';

export type Decision = 'approved' | 'denied';
export type ApprovalAction = { id: string; labelKey: string; icon: unknown };
export type ApprovalRequest = { manifest: PluginManifest; actions: ApprovalAction[]; complete: (d: Decision) => void };

const queue: ApprovalRequest[] = [];
const waiting = new Map<string, Promise<Decision>>();
const listeners = new Set<() => void>();

function changed(): void {
  for (const l of [...listeners]) {
    try {
      l();
    } catch (e) {
      console.error('[plugin] subscriber threw:', e);
    }
  }
}

export function subscribeApprovals(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}
export function currentApproval(): ApprovalRequest | null {
  return queue[0] ?? null;
}

export function storedDecision(id: string, version: string): Decision | null {
  const v = readItem(approvalKey(id, version));
  return v === 'approved' || v === 'denied' ? v : null;
}

// `system` says whether this is a built-in plug-in whose manifest marks it so (no approval).
export function requestApproval(manifest: PluginManifest, actions: ApprovalAction[], system: boolean): Promise<Decision> {
  if (system) return Promise.resolve('approved');
  const stored = storedDecision(manifest.id, manifest.version);
  if (stored) return Promise.resolve(stored);
  const key = `${manifest.id}\n${manifest.version}`;
  const joined = waiting.get(key);
  if (joined) return joined;
  const p = new Promise<Decision>((resolve) => {
    queue.push({
      manifest,
      actions,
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
