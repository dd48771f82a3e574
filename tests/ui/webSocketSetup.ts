// The web view has a WebSocket; happy-dom 17 (the last that runs on Debian's Node 18) does not.
// The `ws` client, which later happy-dom versions build theirs on, speaks the same interface.
import { WebSocket as NodeWebSocket } from '../../ui/node_modules/ws';

if (typeof globalThis.WebSocket === 'undefined') {
  Object.defineProperty(globalThis, 'WebSocket', { value: NodeWebSocket, writable: true, configurable: true });
}
