// One WebSocket per address, shared by every holder: reconnects with back-off (2 s doubling to 30 s),
// closes when the last holder lets go. A closed entry that gave up is opened again by a new connect.
export type WsState = 'connecting' | 'open' | 'closing' | 'closed';
export type ConnectOptions = { protocols?: string | string[]; autoReconnect?: boolean; maxRetries?: number };
type Listener<A extends unknown[]> = (...args: A) => void;

export type WsHandle = {
  readonly state: WsState;
  send(text: string): void;
  sendBinary(data: ArrayBuffer | ArrayBufferView | Blob): void;
  close(code?: number, reason?: string): void;
  onMessage(l: Listener<[unknown]>): () => void;
  onOpen(l: Listener<[]>): () => void;
  onClose(l: Listener<[number, string]>): () => void;
  onError(l: Listener<[Error]>): () => void;
};

type Entry = {
  address: string;
  ws: WebSocket | null;
  state: WsState;
  refCount: number;
  retries: number;
  destroyed: boolean;
  opts: ConnectOptions;
  timer: ReturnType<typeof setTimeout> | null;
  message: Set<Listener<[unknown]>>;
  open: Set<Listener<[]>>;
  close: Set<Listener<[number, string]>>;
  error: Set<Listener<[Error]>>;
};

export type WsFactory = (address: string, protocols?: string | string[]) => WebSocket;

const pool = new Map<string, Entry>();
let factory: WsFactory = (a, p) => new WebSocket(a, p);

// For tests: a socket maker of their own.
export function setWebSocketFactory(f: WsFactory | null): void {
  factory = f ?? ((a, p) => new WebSocket(a, p));
}
export function poolSize(): number {
  return pool.size;
}
export function resetPool(): void {
  for (const e of pool.values()) {
    if (e.timer) clearTimeout(e.timer);
    e.destroyed = true;
    try {
      e.ws?.close();
    } catch {
      // already gone
    }
  }
  pool.clear();
}

export function backoffMs(retries: number): number {
  return Math.min(1000 * 2 ** retries, 30000);
}

function fire<A extends unknown[]>(set: Set<Listener<A>>, what: string, ...args: A): void {
  for (const l of [...set]) {
    try {
      l(...args);
    } catch (e) {
      console.error(`[ws] ${what} listener threw:`, e);
    }
  }
}

function open(e: Entry): void {
  e.timer = null;
  e.state = 'connecting';
  let ws: WebSocket;
  try {
    ws = factory(e.address, e.opts.protocols);
  } catch (err) {
    // An address the browser refuses outright behaves like a connection that failed at once.
    fire(e.error, 'onError', new Error(`WebSocket error on ${e.address}`));
    console.error('[ws] open failed:', err);
    closed(e, 1006, '');
    return;
  }
  e.ws = ws;
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => {
    if (e.ws !== ws) return;
    e.state = 'open';
    e.retries = 0;
    fire(e.open, 'onOpen');
  };
  ws.onmessage = (m) => {
    if (e.ws === ws) fire(e.message, 'onMessage', m.data);
  };
  ws.onerror = () => {
    if (e.ws === ws) fire(e.error, 'onError', new Error(`WebSocket error on ${e.address}`));
  };
  ws.onclose = (c) => {
    if (e.ws === ws) closed(e, c.code, c.reason);
  };
}

function closed(e: Entry, code: number, reason: string): void {
  e.state = 'closed';
  e.ws = null;
  fire(e.close, 'onClose', code, reason);
  if (e.destroyed) {
    if (pool.get(e.address) === e) pool.delete(e.address);
    return;
  }
  const max = e.opts.maxRetries ?? Infinity;
  if ((e.opts.autoReconnect ?? true) && e.retries < max) {
    e.retries += 1;
    e.timer = setTimeout(() => {
      if (!e.destroyed) open(e);
    }, backoffMs(e.retries));
  }
}

function handle(e: Entry): WsHandle {
  const add = <A extends unknown[]>(set: Set<Listener<A>>, l: Listener<A>) => {
    // Each registration is its own entry, so removing one leaves another holder's identical listener.
    const own: Listener<A> = (...a) => l(...a);
    set.add(own);
    return () => void set.delete(own);
  };
  let released = false;
  return {
    get state() {
      return e.state;
    },
    send(text) {
      if (e.state === 'open') e.ws?.send(text);
    },
    sendBinary(data) {
      if (e.state === 'open') e.ws?.send(data as ArrayBuffer);
    },
    close(code, reason) {
      if (released) return;
      released = true;
      e.refCount -= 1;
      if (e.refCount > 0) {
        console.warn(`[ws] close() ignored — ${e.refCount} other caller(s) still hold ${e.address}`);
        return;
      }
      e.destroyed = true;
      if (e.timer) {
        clearTimeout(e.timer);
        e.timer = null;
      }
      if (e.ws === null) {
        if (pool.get(e.address) === e) pool.delete(e.address);
        e.state = 'closed';
        return;
      }
      e.state = 'closing';
      try {
        e.ws.close(code, reason);
      } catch {
        // closing anyway
      }
    },
    onMessage: (l) => add(e.message, l),
    onOpen(l) {
      const remove = add(e.open, l);
      if (e.state === 'open') {
        let removed = false;
        setTimeout(() => {
          if (!removed) {
            try {
              l();
            } catch (err) {
              console.error('[ws] onOpen listener threw:', err);
            }
          }
        }, 0);
        return () => {
          removed = true;
          remove();
        };
      }
      return remove;
    },
    onClose: (l) => add(e.close, l),
    onError: (l) => add(e.error, l),
  };
}

export function connect(address: string, opts: ConnectOptions = {}): WsHandle {
  const found = pool.get(address);
  if (found) {
    found.refCount += 1;
    // An entry that stopped reconnecting (retries used up, or no reconnect) is opened again.
    if (found.state === 'closed' && found.timer === null && !found.destroyed) {
      found.retries = 0;
      open(found);
    }
    return handle(found);
  }
  const e: Entry = {
    address,
    ws: null,
    state: 'connecting',
    refCount: 1,
    retries: 0,
    destroyed: false,
    opts,
    timer: null,
    message: new Set(),
    open: new Set(),
    close: new Set(),
    error: new Set(),
  };
  pool.set(address, e);
  open(e);
  return handle(e);
}
