// One action editor drawn into the page, with the label, icon and value changes it reports kept.
import { afterEach, beforeEach } from 'vitest';
import { act, createElement } from '../../ui/node_modules/react';
import { createRoot, type Root } from '../../ui/node_modules/react-dom/client';
import type { ActionDefinition, EditorContext } from '../../ui/src/actions/library';

export function editorFixture(capabilities: () => Record<string, unknown> = () => ({})) {
  let root: Root;
  const f = {
    host: null as unknown as HTMLDivElement,
    labels: [] as string[],
    icons: [] as Array<[string, string | null]>,
    changes: [] as string[],
    draw: (def: ActionDefinition, value: string) =>
      act(async () => {
        root.render(createElement(def.Editor, { value, onChange: (v: string) => void f.changes.push(v), ctx: ctx() }));
        await new Promise((r) => setTimeout(r, 0));
      }),
  };
  const ctx = (): EditorContext => ({
    icon: null,
    label: '',
    setLabel: (l) => void f.labels.push(l),
    setSubLabel() {},
    setIcon: (i) => void f.icons.push(['icon', i]),
    setNaturalIcon: (i) => void f.icons.push(['natural', i]),
    setToggleIcon() {},
    getCapability: (n) => capabilities()[n] ?? null,
  });
  beforeEach(() => {
    f.labels = [];
    f.icons = [];
    f.changes = [];
    f.host = document.createElement('div');
    document.body.append(f.host);
    root = createRoot(f.host);
  });
  afterEach(async () => {
    await act(async () => root.unmount());
    f.host.remove();
  });
  return f;
}
