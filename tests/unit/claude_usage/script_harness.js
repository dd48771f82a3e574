// Runs one of the sign-in's page scripts in node against a small stand-in page and prints what the
// script did as JSON. Usage: node script_harness.js <script file> <scenario JSON file>
'use strict';
const fs = require('fs');
const vm = require('vm');

const script = fs.readFileSync(process.argv[2], 'utf8');
const scenario = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const out = { events: [], clicked: [], fetched: [], hash: '', value: null, setterUsed: false };

class Element {
  constructor(tag, attrs = {}, text = '') {
    this.tagName = tag.toUpperCase();
    this.attrs = attrs;
    this.textContent = text;
    this.children = [];
    this.parentElement = null;
    this.disabled = !!attrs.disabled;
    this._value = '';
  }
  append(child) { child.parentElement = this; this.children.push(child); return child; }
  getAttribute(n) { return n in this.attrs ? String(this.attrs[n]) : null; }
  descendants() { return this.children.flatMap((c) => [c, ...c.descendants()]); }
  querySelectorAll(sel) { return this.descendants().filter((e) => matches(e, sel)); }
  querySelector(sel) { return this.querySelectorAll(sel)[0] || null; }
  closest(sel) { for (let e = this; e; e = e.parentElement) if (matches(e, sel)) return e; return null; }
  focus() { out.events.push('focus'); }
  click() { out.clicked.push(this.textContent || this.getAttribute('id')); }
  dispatchEvent(ev) { out.events.push(ev.type + (ev.inputType ? ':' + ev.inputType : '') + (ev.bubbles ? ':bubbles' : '')); }
}
// Selectors of the forms the scripts use: tag, tag[a="v"], tag[a*="v" i], comma lists.
function matches(e, sel) {
  return sel.split(',').some((one) => {
    const m = one.trim().match(/^(\w+)(?:\[(\w+)(\*?)="([^"]*)"( i)?\])?$/);
    if (!m || e.tagName !== m[1].toUpperCase()) return false;
    if (!m[2]) return true;
    let v = e.getAttribute(m[2]);
    if (v === null) return false;
    let want = m[4];
    if (m[5]) { v = v.toLowerCase(); want = want.toLowerCase(); }
    return m[3] ? v.includes(want) : v === want;
  });
}

class HTMLInputElement extends Element {}
Object.defineProperty(HTMLInputElement.prototype, 'value', {
  get() { return this._value; },
  set(v) { this._value = v; out.setterUsed = true; },
});
class Event { constructor(type, o = {}) { this.type = type; this.bubbles = !!o.bubbles; } }
class InputEvent extends Event { constructor(type, o = {}) { super(type, o); this.inputType = o.inputType; this.data = o.data; } }

function build(node, parent) {
  const Ctor = node.tag === 'input' ? HTMLInputElement : Element;
  const e = parent.append(new Ctor(node.tag, node.attrs || {}, node.text || ''));
  (node.children || []).forEach((c) => build(c, e));
  return e;
}
const root = new Element('html');
(scenario.page || []).forEach((n) => build(n, root));

const loc = { protocol: scenario.protocol || 'https:', hostname: scenario.hostname || 'claude.test', _hash: '' };
Object.defineProperty(loc, 'hash', { get() { return this._hash; }, set(v) { this._hash = v; out.hash = v; } });

const sandbox = {
  location: loc,
  document: { querySelector: (s) => root.querySelector(s), querySelectorAll: (s) => root.querySelectorAll(s),
              cookie: scenario.cookie || '' },
  window: { HTMLInputElement },
  HTMLInputElement, Event, InputEvent, setTimeout, console, JSON, encodeURIComponent, decodeURIComponent,
  fetch: async (url, opts) => {
    out.fetched.push(url);
    const answer = (scenario.fetch || {})[url];
    if (!answer) throw new Error('Failed to fetch');
    return { json: async () => JSON.parse(answer) };
  },
};
vm.createContext(sandbox);
vm.runInContext(script, sandbox);
setTimeout(() => {
  const field = root.querySelector('input');
  out.value = field ? field._value : null;
  process.stdout.write(JSON.stringify(out));
}, scenario.wait || 400);
