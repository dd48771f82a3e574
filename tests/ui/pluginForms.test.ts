// Plug-in action editors in the button editor's place: the field-list editor (parse, onMount, field
// changes, actions and their failures, schema errors) and the element-tree editor's value channel,
// and the renderer's number, status and markdown rules.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, createElement } from '../../ui/node_modules/react';
import { createRoot, type Root } from '../../ui/node_modules/react-dom/client';
import { initTranslations } from '../../ui/src/i18n';
import type { EditorContext } from '../../ui/src/actions/library';
import {
  adaptElementTree,
  adaptFieldListPlugin,
  setFormsNotifier,
  type Adapter,
  type FieldListDefinition,
} from '../../ui/src/plugins/forms';
import { renderFields } from '../../ui/src/plugins/FieldRenderer';
import { prefixKeys } from '../../ui/src/plugins/schema';
import type { PluginManifest } from '../../ui/src/plugins/manifest';
import { FakeBridge, flush } from './fakeBridge';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initTranslations('en');

const manifest: PluginManifest = {
  id: 'com.example.probe',
  name: 'Probe',
  version: '1',
  vorpaneApi: '1',
  entry: 'i.js',
};
let root: Root;
let host: HTMLDivElement;
let toasts: string[];
let changes: string[];
let labels: string[];

const ctx = (): EditorContext => ({
  icon: null,
  label: '',
  setLabel: (l) => void labels.push(l),
  setSubLabel() {},
  setIcon() {},
  setNaturalIcon() {},
  setToggleIcon() {},
  getCapability: () => null,
});

beforeEach(() => {
  new FakeBridge().install();
  toasts = [];
  changes = [];
  labels = [];
  setFormsNotifier({ show: (_t, title) => void toasts.push(title), dismiss() {} });
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  vi.restoreAllMocks();
});

const $ = (s: string) => host.querySelector(s) as HTMLInputElement | null;
async function render(el: ReturnType<typeof createElement>) {
  await act(async () => root.render(el));
  await act(async () => flush());
}
async function type(el: Element | null, value: string) {
  await act(async () => {
    const input = el as HTMLInputElement;
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value')!.set!.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

function fieldDef(over: Partial<FieldListDefinition> = {}): FieldListDefinition {
  return {
    id: 'run',
    category: 'automation',
    label: 'run',
    parse: (t) => ({ msg: t }),
    serialize: (s) => String(s.msg ?? ''),
    createDefault: () => ({ msg: '' }),
    schema: () => [
      { kind: 'text', key: 'msg', label: 'msg' },
      { kind: 'button', label: 'go', action: 'go' },
    ],
    ...over,
  };
}

describe('field-list editor', () => {
  it('shows an onMount state at once and reports its value; edits go through serialize and onChange', async () => {
    const def = fieldDef({
      onMount: async () => ({ msg: 'mounted' }),
      onChange: (n, _o, h) => h.setLabel(String(n.msg)),
    });
    const d = adaptFieldListPlugin(def, manifest, 'com.example.probe:run', false);
    await render(createElement(d.Editor, { value: 'x', onChange: (v: string) => void changes.push(v), ctx: ctx() }));
    expect(changes).toEqual(['mounted']);
    expect($('input[data-key=msg]')?.value).toBe('mounted');
    await type($('input[data-key=msg]'), 'typed');
    expect(changes.at(-1)).toBe('typed');
    expect(labels).toEqual(['mounted', 'typed']);
  });

  it('shows a failed action as a toast and keeps the state; a refused schema as the error panel', async () => {
    const def = fieldDef({
      actions: {
        go: async () => {
          throw new Error('service down');
        },
      },
    });
    const d = adaptFieldListPlugin(def, manifest, 'com.example.probe:run', false);
    await render(createElement(d.Editor, { value: 'keep', onChange: (v: string) => void changes.push(v), ctx: ctx() }));
    await act(async () => (host.querySelector('button') as HTMLButtonElement).click());
    await act(async () => flush());
    expect(toasts).toEqual(['service down']);
    expect(changes).toEqual([]);
    expect(console.error).toHaveBeenCalledWith('[plugin] action go failed:', expect.any(Error));
    const bad = adaptFieldListPlugin(
      fieldDef({ schema: () => [{ kind: 'banner', tone: 'success', title: 't' }] }),
      manifest,
      'com.example.probe:run',
      false,
    );
    await render(createElement(bad.Editor, { value: '', onChange() {}, ctx: ctx() }));
    expect(host.textContent).toBe(
      'Plugin schema error[plugin com.example.probe] Field "banner.tone" must be one of: info, warn, error',
    );
  });

  it('prefixes the plug-in texts, translated when it has them, else the full key', () => {
    const out = prefixKeys(
      [
        { kind: 'text', key: 'k', label: 'W', trailingAction: { label: 'go', action: 'a' } },
        { kind: 'group', children: [{ kind: 'info', text: 'as is' }], trailingStatus: { tone: 'ok', label: 's' } },
      ],
      'com.example.probe',
    );
    expect(out).toEqual([
      {
        kind: 'text',
        key: 'k',
        label: 'actions.com.example.probe.W',
        trailingAction: { label: 'actions.com.example.probe.go', action: 'a' },
      },
      {
        kind: 'group',
        children: [{ kind: 'info', text: 'as is' }],
        trailingStatus: { tone: 'ok', label: 'actions.com.example.probe.s' },
      },
    ]);
  });
});

describe('element-tree editor', () => {
  it("passes outside value changes to the view and reports the view's own pushes once", async () => {
    let wire: { push: (v: string) => void; subscribe: (l: (v: string) => void) => () => void; initial: string } | null =
      null;
    const seen: string[] = [];
    let adapt: ((a: Adapter) => void) | null = null;
    const def = {
      id: 'tree',
      category: 'automation',
      label: 'tree',
      defaultValue: () => 'd',
      Component: () => null,
      __createInstance: (a: { wire: typeof wire; onAdapter: (x: Adapter) => void }) => {
        wire = a.wire;
        adapt = a.onAdapter;
        a.wire!.subscribe((v) => seen.push(v));
        a.onAdapter({
          fields: [{ kind: 'toggle', key: 'on', label: 'on' }],
          values: { on: false },
          onChanges: { on: () => a.wire!.push('on') },
          onClicks: {},
        });
        return { update() {}, unmount() {} };
      },
    };
    const d = adaptElementTree(def as never, manifest, 'com.example.probe:tree', false);
    expect(d.createDefault()).toBe('d');
    const view = (value: string) =>
      createElement(d.Editor, { value, onChange: (v: string) => void changes.push(v), ctx: ctx() });
    await render(view('first'));
    expect(wire!.initial).toBe('first');
    await act(async () => (host.querySelector('button[data-key=on]') as HTMLButtonElement).click());
    expect(changes).toEqual(['on']);
    await render(view('on'));
    expect(seen).toEqual([]);
    await render(view('reset'));
    expect(seen).toEqual(['reset']);
    expect(adapt).not.toBeNull();
  });
});

describe('renderer rules', () => {
  it('numbers: a cleared field stores 0, the text "2.5" shows 2.5; a status action without a label reads 재확인', async () => {
    const set: Array<[string, unknown]> = [];
    const draw = (state: Record<string, unknown>) =>
      createElement(
        'div',
        null,
        renderFields(
          [
            { kind: 'number', key: 'n', label: 'n' },
            { kind: 'status', tone: 'ok', label: 's', action: 'again' },
            { kind: 'markdown', content: '**bold** and `code`\n- one\n- two\n1. first\n[site](https://example.com)' },
          ],
          { state, setField: (k, v) => void set.push([k, v]), runAction() {}, pendingAction: null },
        ),
      );
    await render(draw({ n: '2.5' }));
    expect($('input[data-key=n]')?.value).toBe('2.5');
    await type($('input[data-key=n]'), '');
    expect(set).toEqual([['n', 0]]);
    expect([...host.querySelectorAll('button')].map((b) => b.textContent)).toContain('재확인');
    expect(host.querySelector('.pf-markdown')?.innerHTML).toBe(
      '<p><strong>bold</strong> and <code>code</code></p><ul><li>one</li><li>two</li></ul><ol><li>first</li></ol><p><a href="#">site</a></p>',
    );
  });
});
