// The one door to the desktop back end: commands by name with named arguments, and events.
// The program injects window.__VORPANE__; tests and the browser smoke test put their own in place.

export type EventMessage<T = unknown> = { event: string; id: number; payload: T };
export type Unlisten = () => void;

export interface Bridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (e: EventMessage<T>) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __VORPANE__?: Bridge;
  }
}

const missing: Bridge = {
  invoke: () => Promise.reject('The desktop bridge is not available.'),
  listen: () => Promise.resolve(() => {}),
  emit: () => Promise.resolve(null),
};

let current: Bridge | null = null;

function bridge(): Bridge {
  return current ?? (typeof window !== 'undefined' ? window.__VORPANE__ : undefined) ?? missing;
}

export function setBridge(b: Bridge | null): void {
  current = b;
}

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return bridge().invoke<T>(cmd, args);
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return bridge().listen<T>(event, (e) => handler(e.payload));
}

export function emit(event: string, payload?: unknown): Promise<unknown> {
  return bridge().emit(event, payload === undefined ? null : payload);
}

// Command failures arrive as plain text; anything else is turned into text for the toast.
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}
