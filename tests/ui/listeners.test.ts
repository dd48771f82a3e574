import { act, createElement, useSyncExternalStore } from 'react';
import { createRoot } from 'react-dom/client';
import { createListeners } from '../../ui/src/lib/listeners';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe('store listeners', () => {
  it('tells every listener each change with its arguments; one added or removed meanwhile counts from the next change', () => {
    const l = createListeners<[string]>();
    const heard: string[] = [];
    let offB = () => {};
    const offA = l.subscribe((v) => {
      heard.push(`a:${v}`);
      offB();
      l.subscribe((w) => heard.push(`late:${w}`));
    });
    offB = l.subscribe((v) => heard.push(`b:${v}`));
    l.notify('1');
    offA();
    offA();
    l.notify('2');
    expect([heard, l.version(), l.size()]).toEqual([['a:1', 'b:1', 'late:2'], 2, 1]);
  });

  it.each([
    ['with a log text, the others are told and the throw is logged', '[test] threw:', ['after'], 1],
    ['without one, the throw reaches the caller', undefined, [], 0],
  ])('a listener that throws: %s', (_, threwLog, heard, logged) => {
    const l = createListeners(threwLog);
    const got: string[] = [];
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    l.subscribe(() => {
      throw new Error('boom');
    });
    l.subscribe(() => got.push('after'));
    let threw = false;
    try {
      l.notify();
    } catch {
      threw = true;
    }
    expect([got, err.mock.calls.length, threw]).toEqual([heard, logged, logged === 0]);
    if (threwLog) expect(err.mock.calls[0][0]).toBe(threwLog);
    err.mockRestore();
  });

  it('a view that takes the version as its snapshot renders again on every change, also when nothing else moved', async () => {
    const l = createListeners();
    let renders = 0;
    function View() {
      useSyncExternalStore(l.subscribe, l.version);
      renders += 1;
      return null;
    }
    const root = createRoot(document.createElement('div'));
    await act(async () => root.render(createElement(View)));
    await act(async () => l.notify());
    await act(async () => l.notify());
    expect([renders, l.size()]).toEqual([3, 1]);
    await act(async () => root.unmount());
    expect(l.size()).toBe(0);
  });
});
