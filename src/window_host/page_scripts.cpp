/*
 * Builds, as strings, the JavaScript that carries commands between a page and the window host,
 * plus a script for undo and redo keys. A call to invoke goes through the transport, which numbers
 * it and dispatches it as a window event. The relay hears that event, posts the command to the
 * WebKit message handler and dispatches the answer as a second event, which settles the promise
 * kept under the same number. The scripts share only these event names and message shapes, so a
 * change to one side needs the same change on the other. The relay must be listening before the
 * first command is sent, since an unheard event leaves its promise pending.
 */
#include "window_host/page_scripts.hpp"

#include "window_host/page_messages.hpp"

namespace platform::linux_impl {

// The guard at the top makes a second run in the same document do nothing, so existing listeners
// survive. A reply with ok set resolves invoke with its value; otherwise the promise rejects with
// that value, or with 'no answer' when the reply itself is empty.
std::string page_api_script(std::string_view transport_js) {
  std::string s = R"JS((() => {
  if (window.__VORPANE__) return;
  const send = )JS";
  // Pasted in unescaped as the right-hand side of an assignment, so it must be a single expression
  // without a closing semicolon. It must yield a function that takes {cmd, payload} and returns a
  // promise of {ok, value}.
  s += transport_js;
  // deliver walks a copy of the handlers, so one may remove itself while running, as once does; a
  // handler removed by an earlier one in the same delivery still runs that time. One that throws
  // is logged and the rest still run.
  s += R"JS(;
  const listeners = new Map();
  let nextId = 1;
  function invoke(cmd, args) {
    const payload = JSON.stringify(args === undefined ? {} : args);
    return send({ cmd: String(cmd), payload }).then((r) => {
      if (r && r.ok) return r.value;
      throw r ? r.value : 'no answer';
    });
  }
  function listen(event, handler) {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => {
      const m = listeners.get(event);
      if (m) m.delete(id);
    });
  }
  function once(event, handler) {
    let unlisten = null;
    const p = listen(event, (e) => {
      if (unlisten) unlisten();
      handler(e);
    });
    p.then((u) => { unlisten = u; });
    return p;
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  }
  function deliver(event, payloadText) {
    let payload = null;
    try { payload = JSON.parse(payloadText); } catch (_) { payload = null; }
    const m = listeners.get(event);
    if (!m) return;
    for (const [id, h] of [...m]) {
      try { h({ event, id, payload }); } catch (err) { console.error(err); }
    }
  }
  Object.defineProperty(window, '__VORPANE_INTERNAL__', { value: Object.freeze({ emit: deliver }) });
  Object.defineProperty(window, '__VORPANE__', { value: Object.freeze({ invoke, listen, once, emit }) });
})();
)JS";
  return s;
}

// Pairs replies with calls by id, and mapped bytes with replies by ticket. For
// {"id":3,"reply":{"ok":true,"bytes":7}}, call 3 leaves pending at once, then waits in awaited
// under 7, or takes the bytes from mapped if they came first. A repeated reply finds no pending
// entry and is dropped. Base64 that fails to decode becomes an ok:false answer, so the caller is
// rejected instead of left waiting.
std::string ipc_transport_script() {
  return R"JS((() => {
    const pending = new Map();
    let seq = 0;
    const fromBase64 = Uint8Array.fromBase64 || ((t) => {
      const s = atob(t);
      const out = new Uint8Array(s.length);
      for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
      return out;
    });
    // Bytes mapped from a memory file arrive beside the reply that names their ticket, in
    // either order.
    const mapped = new Map();
    const awaited = new Map();
    window.addEventListener(')JS" +
         std::string(kPageBytesEvent) + R"JS(', (e) => {
      const d = e.detail;
      if (!d || typeof d.ticket !== 'number' || !(d.bytes instanceof Uint8Array)) return;
      const done = awaited.get(d.ticket);
      if (!done) return void mapped.set(d.ticket, d.bytes);
      awaited.delete(d.ticket);
      done(d.bytes);
    });
    const bytesOf = (ticket) => new Promise((resolve) => {
      if (!mapped.has(ticket)) return void awaited.set(ticket, resolve);
      resolve(mapped.get(ticket));
      mapped.delete(ticket);
    });
    // A reply is JSON text (for bytes in a memory file, naming its ticket), or (a value of bytes)
    // an object {id, bytes} with them in Base64.
    window.addEventListener('__vorpane_bridge_reply', (e) => {
      let m;
      try { m = typeof e.detail === 'string' ? JSON.parse(e.detail) : { id: e.detail.id, bytes: e.detail.bytes }; } catch (_) { return; }
      const done = pending.get(m.id);
      if (!done) return;
      pending.delete(m.id);
      if (m.bytes === undefined) {
        const r = m.reply;
        if (r && r.ok && typeof r.bytes === 'number') return void bytesOf(r.bytes).then((b) => done({ ok: true, value: b }));
        return done(r);
      }
      try { done({ ok: true, value: fromBase64(m.bytes) }); } catch (err) { done({ ok: false, value: String(err) }); }
    });
    return (msg) => new Promise((resolve) => {
      const id = ++seq;
      pending.set(id, resolve);
      window.dispatchEvent(new CustomEvent('__vorpane_bridge_invoke',
        { detail: JSON.stringify({ id, cmd: msg.cmd, payload: msg.payload }) }));
    });
  })())JS";
}

// The handler's text is spliced in as raw JSON, so it must already be valid: id 3 and
// {"ok":true,"value":5} give {"id":3,"reply":{"ok":true,"value":5}}. Posting inside a then turns
// even a synchronous throw into an ok:false reply.
std::string isolated_relay_script() {
  return R"JS((() => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorpane;
  if (!h) return;
  window.addEventListener('__vorpane_bridge_invoke', (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    if (typeof m !== 'object' || m === null) return;
    const id = m.id;
    const reply = (detail) => window.dispatchEvent(new CustomEvent('__vorpane_bridge_reply', { detail }));
    Promise.resolve()
      .then(() => h.postMessage({ cmd: String(m.cmd), payload: typeof m.payload === 'string' ? m.payload : '{}' }))
      .then((text) => text, (err) => JSON.stringify({ ok: false, value: String((err && err.message) || err) }))
      .then((r) => {
        // Bytes stay one string, never spliced into a JSON text the page would parse again.
        if (r !== null && typeof r === 'object' && typeof r.bytes === 'string') reply({ id, bytes: r.bytes });
        else reply('{"id":' + JSON.stringify(id) + ',"reply":' + r + '}');
      });
  });
})();
)JS";
}

// Ctrl+Z undoes; Ctrl+Shift+Z and Ctrl+Y redo. With a Cyrillic layout, key 'я' at KeyZ falls back
// to 'z'. Keys the page has already handled, input method composition and read-only fields are
// left alone, and the default action is cancelled only once a command is chosen.
std::string editing_keys_script() {
  // Listens on the window, after the page's own handlers. The letter is the layout's, or the key's
  // place where the layout gives no Latin character (as GTK's shortcuts read it).
  return R"JS((() => {
  const plain = new Set(['button', 'checkbox', 'color', 'file', 'hidden', 'image', 'radio', 'range', 'reset', 'submit']);
  const editable = (t) =>
    t instanceof HTMLTextAreaElement ||
    (t instanceof HTMLInputElement && !plain.has(t.type)) ||
    (t instanceof HTMLElement && t.isContentEditable);
  const letter = (e) =>
    e.key.length === 1 && e.key < '\u0080' ? e.key.toLowerCase() : /^Key[A-Z]$/.test(e.code) ? e.code.slice(3).toLowerCase() : '';
  window.addEventListener('keydown', (e) => {
    if (e.defaultPrevented || e.isComposing || !e.ctrlKey || e.altKey || e.metaKey || !editable(e.target)) return;
    const k = letter(e);
    const command = k === 'z' ? (e.shiftKey ? 'redo' : 'undo') : k === 'y' && !e.shiftKey ? 'redo' : null;
    if (!command || e.target.readOnly) return;
    e.preventDefault();
    document.execCommand(command);
  });
})();
)JS";
}

}  // namespace platform::linux_impl
