// An in-memory stand-in for the desktop bridge: command handlers by name, recorded calls, events.
import { setBridge, type Bridge, type EventMessage } from '../../ui/src/lib/bridge';

export type Handler = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements Bridge {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  emitted: Array<{ event: string; payload: unknown }> = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(e: EventMessage<unknown>) => void>>();

  on(cmd: string, h: Handler): this {
    this.handlers.set(cmd, h);
    return this;
  }
  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args });
    const h = this.handlers.get(cmd);
    if (!h) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(h(args)) as Promise<T>;
    } catch (e) {
      return Promise.reject(e);
    }
  }
  listen<T>(event: string, handler: (e: EventMessage<T>) => void) {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler as (e: EventMessage<unknown>) => void);
    this.listeners.set(event, set);
    return Promise.resolve(() => set.delete(handler as (e: EventMessage<unknown>) => void));
  }
  emit(event: string, payload?: unknown) {
    this.emitted.push({ event, payload });
    this.fire(event, payload ?? null);
    return Promise.resolve(null);
  }
  fire(event: string, payload: unknown) {
    for (const h of [...(this.listeners.get(event) ?? [])]) h({ event, id: 0, payload });
  }
  count(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }
  install(): this {
    setBridge(this);
    return this;
  }
}

export const flush = () => new Promise((r) => setTimeout(r, 0));
