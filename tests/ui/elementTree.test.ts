// The program's own element-tree renderer: views rendered into a private tree of records and
// converted into descriptors after every commit, the wire and host lookups, the refusals, and the
// built-in actions written with it inside the real element-tree editor.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, createElement, useState, type FC } from '../../ui/node_modules/react';
import { createRoot, type Root } from '../../ui/node_modules/react-dom/client';
import { initTranslations } from '../../ui/src/i18n';
import { builtInDefinitions } from '../../ui/src/builtins/builtins';
import type { Adapter } from '../../ui/src/plugins/forms';
import { defineElementTreeAction, K, useHost, useWireState } from '../../ui/src/plugins/treeSdk';
import { FakeBridge } from './fakeBridge';
import { editorFixture } from './editorFixture';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initTranslations('en');

const JSON_CODEC = {
  parse: (s: string) => JSON.parse(s) as Record<string, unknown>,
  serialize: (v: Record<string, unknown>) => JSON.stringify(v),
};
const tick = () => new Promise((r) => setTimeout(r, 0));

// A view mounted through the instance protocol, with its wire kept by the test.
function mount(View: FC, initial = '{}', host: unknown = { label: 'H' }) {
  const adapters: Adapter[] = [];
  const pushed: string[] = [];
  const listeners = new Set<(v: string) => void>();
  const def = defineElementTreeAction({
    id: 'probe',
    category: 'input',
    label: 'probe',
    defaultValue: () => initial,
    Component: View,
  });
  const wire = {
    initial,
    parse: (x: string) => x,
    serialize: (x: string) => x,
    push: (v: string) => void pushed.push(v),
    subscribe: (l: (v: string) => void) => {
      listeners.add(l);
      return () => void listeners.delete(l);
    },
  };
  const instance = def.__createInstance({
    host,
    schemaCtx: { hasCapability: () => false, getCapability: () => null },
    wire,
    onAdapter: (a) => void adapters.push(a),
  });
  return {
    def,
    instance,
    adapters,
    pushed,
    last: () => adapters[adapters.length - 1],
    fromOutside: (v: string) => listeners.forEach((l) => l(v)),
  };
}

let errors: unknown[][];
let warnings: unknown[][];
beforeEach(() => {
  new FakeBridge().install();
  errors = [];
  warnings = [];
  vi.spyOn(console, 'error').mockImplementation((...a) => void errors.push(a));
  vi.spyOn(console, 'warn').mockImplementation((...a) => void warnings.push(a));
});
afterEach(() => vi.restoreAllMocks());

describe('element-tree renderer', () => {
  it('converts every element into its descriptor, with values, change and click handlers', async () => {
    const clicked: string[] = [];
    const changed: unknown[] = [];
    const View = () => {
      const [s] = useWireState(JSON_CODEC);
      const on = (tag: string) => () => void clicked.push(tag);
      return createElement(
        K.Group,
        { title: 'g', trailingAction: { label: 'more', onClick: on('trailing'), variant: 'accent' } },
        createElement(K.Text, {
          fieldKey: 'name',
          label: 'Name',
          value: s.name,
          onChange: (v: unknown) => void changed.push(v),
        }),
        createElement(K.Toggle, { fieldKey: 'on', label: 'On', value: true }),
        createElement(K.Banner, {
          tone: 'warn',
          title: 'b',
          actions: [{ label: 'fix', onClick: on('banner'), style: 'primary' }],
        }),
        createElement(K.Status, { tone: 'ok', label: 'fine', onAction: on('status') }),
        createElement(
          K.Dialog,
          { title: 'd', open: true, onClose: on('dialog') },
          createElement(K.Button, { label: 'go', onClick: on('button') }),
        ),
        createElement(K.Nav, { label: 'next', onClick: on('nav') }),
        createElement(K.Divider),
        createElement(K.Value, { label: 'v', value: '42' }),
      );
    };
    const m = mount(View, '{"name":"Ann"}');
    expect(m.adapters).toHaveLength(1);
    const a = m.last();
    const actionOf = (d: unknown) => (d as { action: string }).action;
    const group = a.fields[0] as Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any
    const [text, toggle, banner, status, dialog, nav, divider, value] = group.children;
    expect(text).toEqual({ kind: 'text', key: 'name', label: 'Name' });
    expect(toggle).toEqual({ kind: 'toggle', key: 'on', label: 'On' });
    expect(a.values).toEqual({ name: 'Ann', on: true });
    expect(Object.keys(a.onChanges)).toEqual(['name']);
    a.onChanges.name('Bo');
    expect(changed).toEqual(['Bo']);
    expect(divider).toEqual({ kind: 'divider' });
    expect(value).toEqual({ kind: 'value', label: 'v', value: '42' });
    expect(group.trailingAction).toEqual({ label: 'more', variant: 'accent', action: actionOf(group.trailingAction) });
    // Every handler sits under its own generated key, which the descriptor names.
    const keys = [
      group.trailingAction.action,
      banner.actions[0].action,
      actionOf(status),
      dialog.onClose,
      actionOf(dialog.children[0]),
      actionOf(nav),
    ];
    expect(new Set(keys).size).toBe(6);
    expect(Object.keys(a.onClicks).sort()).toEqual([...keys].sort());
    for (const k of keys) a.onClicks[k]();
    expect(clicked).toEqual(['trailing', 'banner', 'status', 'dialog', 'button', 'nav']);
    m.instance.unmount();
    expect(m.last().fields).toEqual([]);
  });

  it('a later field with a used key wins and is warned about', () => {
    const m = mount(() =>
      createElement(
        K.Group,
        null,
        createElement(K.Text, { fieldKey: 'k', label: 'first', value: 'a', onChange: () => {} }),
        createElement(K.Select, { fieldKey: 'k', label: 'second', value: 'b', options: [] }),
      ),
    );
    expect(m.last().values).toEqual({ k: 'b' });
    expect(m.last().onChanges).toEqual({});
    expect(warnings).toContainEqual(['[plugin-sdk] duplicate fieldKey "k" — later value will win']);
  });

  it('the wire: the setter serialises and pushes, an outside value re-renders the view', async () => {
    let setRef: ((v: Record<string, unknown>) => void) | null = null;
    const View = () => {
      const [s, set] = useWireState(JSON_CODEC);
      setRef = set;
      return createElement(K.Info, { text: `n=${String(s.n)}` });
    };
    const m = mount(View, '{"n":1}');
    expect(m.last().fields).toEqual([{ kind: 'info', text: 'n=1' }]);
    setRef!({ n: 2 });
    await tick();
    expect(m.pushed).toEqual(['{"n":2}']);
    expect(m.last().fields).toEqual([{ kind: 'info', text: 'n=2' }]);
    m.fromOutside('{"n":7}');
    await tick();
    expect(m.last().fields).toEqual([{ kind: 'info', text: 'n=7' }]);
    expect(m.pushed).toEqual(['{"n":2}']);
  });

  it('update() draws again with the new host; the view reads it through useHost', () => {
    const View = () => createElement(K.Info, { text: useHost<{ label: string }>().label });
    const m = mount(View, '{}', { label: 'first' });
    m.instance.update({ label: 'second' }, { hasCapability: () => false, getCapability: () => null });
    expect(m.adapters.map((a) => a.fields)).toEqual([
      [{ kind: 'info', text: 'first' }],
      [{ kind: 'info', text: 'second' }],
    ]);
  });

  it.each([
    ['a plain text node', () => createElement(K.Group, null, 'loose text'), 'text nodes are not allowed'],
    [
      'an element outside the vocabulary',
      () => createElement('k-slider', { fieldKey: 'x' }),
      'unknown element <k-slider>',
    ],
    ['a DOM element', () => createElement('div'), 'unknown element <div>'],
  ])('refuses %s and logs it as an error in the tree, drawing nothing', (_what, View, text) => {
    const m = mount(View as FC);
    expect(m.adapters.map((a) => a.fields)).toEqual([[]]);
    const logged = errors.find(
      (e) => String(e[0]).startsWith('[plugin-sdk]') && String(e[0]).endsWith('error in plugin tree:'),
    );
    expect(String((logged?.[1] as Error)?.message)).toContain(text);
  });

  it('useHost and useWireState refuse to work outside a plug-in root', async () => {
    const seen: string[] = [];
    const probe = (hook: () => unknown) => () => {
      try {
        hook();
      } catch (e) {
        seen.push((e as Error).message);
      }
      return null;
    };
    const div = document.createElement('div');
    const root: Root = createRoot(div);
    await act(async () =>
      root.render(
        createElement(
          'div',
          null,
          createElement(probe(() => useHost())),
          createElement(probe(() => useWireState(JSON_CODEC))),
        ),
      ),
    );
    await act(async () => root.unmount());
    expect(seen).toEqual([
      '[plugin-sdk] useHost() must be called from inside a Vorpane plugin component',
      '[plugin-sdk] useWireState() must be called from inside a Vorpane plugin component',
    ]);
  });

  it('a view with state of its own keeps it across commits', async () => {
    let bump: (() => void) | null = null;
    const View = () => {
      const [n, setN] = useState(0);
      bump = () => setN((x) => x + 1);
      return createElement(K.Button, { label: `pressed ${n}`, onClick: bump });
    };
    const m = mount(View);
    const key = (m.last().fields[0] as { action: string }).action;
    m.last().onClicks[key]();
    await tick();
    bump!();
    await tick();
    expect((m.last().fields[0] as { label: string }).label).toBe('pressed 2');
  });
});

describe('built-in actions on the element tree', () => {
  const f = editorFixture();
  const editor = (id: string) => builtInDefinitions().find((d) => d.id === id)!;
  const draw = (id: string, value: string) => f.draw(editor(id), value);

  it('media opens on the stored sub-action without renaming; a pick renames once and is not echoed back', async () => {
    await draw('media:audio', 'mute');
    const select = f.host.querySelector('select[data-key="sub"]') as HTMLSelectElement;
    expect([select.value, [...select.options].map((o) => o.textContent)]).toEqual([
      'mute',
      ['Volume −', 'Mute', 'Volume +'],
    ]);
    expect([f.labels, f.icons]).toEqual([[], [['natural', 'phosphor:SpeakerX']]]);
    await act(async () => {
      select.value = 'volume_up';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(f.changes).toEqual(['volume_up']);
    expect([f.labels, f.icons.at(-1)]).toEqual([['Volume +'], ['icon', 'phosphor:SpeakerHigh']]);
    // The button editor hands the pushed value back: nothing is reported again.
    await draw('media:audio', 'volume_up');
    // A reset from outside reaches the view.
    await draw('media:audio', 'volume_down');
    expect(f.changes).toEqual(['volume_up']);
    expect((f.host.querySelector('select[data-key="sub"]') as HTMLSelectElement).value).toBe('volume_down');
  });

  it('text is a multi-line field whose typing reaches the button editor', async () => {
    await draw('text', 'hi');
    const area = f.host.querySelector('textarea[data-key="text"]') as HTMLTextAreaElement;
    expect([area.value, area.placeholder]).toEqual(['hi', 'Enter the text to type']);
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(area, 'hi there');
      area.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(f.changes).toEqual(['hi there']);
  });

  it('an invalid address shows the placeholder preview; a valid one its host name', async () => {
    await draw('url', 'https://');
    expect(f.host.querySelector('.pf-preview')?.textContent).toBe('Your link will appear here');
    await draw('url', 'www.example.org/docs');
    expect(f.host.querySelector('.pf-preview')?.textContent).toBe('example.orgwww.example.org');
    expect((f.host.querySelector('input[data-key="url"]') as HTMLInputElement).placeholder).toBe('https://example.com');
  });

  it.each([
    ['openFile', '/home/u/docs/Report.PDF', '/home/u/docs/Report.PDF', 'Report.PDF', ['icon', 'phosphor:FilePdf']],
    ['openFolder', '/home/u/My.Project', '/home/u/My.Project/', 'My.Project', undefined],
  ])('%s: a chosen path names the button', async (id, picked, stored, label, icon) => {
    new FakeBridge().on('plugin:dialog|open', () => picked).install();
    await draw(id, '');
    await act(async () => (f.host.querySelector('.picker-button') as HTMLButtonElement).click());
    await act(async () => tick());
    expect([f.changes, f.labels, f.icons.at(-1)]).toEqual([[stored], [label], icon]);
  });
});
