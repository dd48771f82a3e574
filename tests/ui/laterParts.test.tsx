// What a first view does without loads after it: a part asked for before the first view loads at
// once, the others only once the view has shown; toasts asked for before the toaster is in show
// once it is, in their order, and a dismissal before any toast loads nothing.
import { act, createElement } from '../../ui/node_modules/react';
import { createRoot } from '../../ui/node_modules/react-dom/client';
import { describe, expect, it } from 'vitest';
import { firstViewShown, laterPart } from '../../ui/src/shell/deferred';
import { loadToasts, sonnerNotifier } from '../../ui/src/shell/notify';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A part whose load is seen: `asked` settles when its chunk is asked for.
function watchedPart(text: string) {
  let asked!: () => void;
  const wasAsked = new Promise<void>((resolve) => (asked = resolve));
  const state = { asked: false };
  const part = laterPart<object>(async () => {
    state.asked = true;
    asked();
    return () => createElement('span', null, text);
  });
  return { part, wasAsked, state };
}

function mount(children: () => ReturnType<typeof createElement>) {
  const host = document.createElement('div');
  document.body.append(host);
  const root = createRoot(host);
  const Shell = () => children();
  return { host, root, draw: () => act(async () => root.render(createElement(Shell))) };
}

describe('parts after the first view', () => {
  it('loads a needed part at once, the others once the first view has shown', async () => {
    const needed = watchedPart('needed');
    const later = watchedPart('later');
    const NeededUser = () => {
      const C = needed.part.use(true);
      return C ? createElement(C) : null;
    };
    const LaterUser = () => {
      const C = later.part.use(false);
      return C ? createElement(C) : null;
    };
    const view = mount(() => createElement('div', null, createElement(NeededUser), createElement(LaterUser)));
    await view.draw();
    await needed.wasAsked;
    await act(async () => {
      await needed.part.start();
    });
    expect(view.host.textContent).toBe('needed');
    expect(later.state.asked).toBe(false);

    firstViewShown();
    await later.wasAsked;
    await act(async () => {
      await later.part.start();
    });
    expect(view.host.textContent).toBe('neededlater');
    act(() => view.root.unmount());
  });
});

describe('toasts before the toaster', () => {
  it('shows what was asked before the toaster was in, in order, without what was dismissed', async () => {
    // Nothing shown yet: a dismissal has nothing to act on and loads nothing.
    sonnerNotifier.dismiss('none');
    sonnerNotifier.show('error', 'First', { id: 'first', duration: Infinity });
    sonnerNotifier.show('warning', 'Second', { id: 'second', duration: Infinity });
    sonnerNotifier.dismiss('first');
    const { Toasts } = await loadToasts();
    const view = mount(() => createElement(Toasts));
    await view.draw();
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    const titles = [...document.querySelectorAll('[data-sonner-toast] [data-title]')].map((t) => t.textContent);
    expect(titles).toEqual(['Second']);
    act(() => view.root.unmount());
  });
});
