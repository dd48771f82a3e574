import { act, createElement } from '../../ui/node_modules/react';
import { createRoot, type Root } from '../../ui/node_modules/react-dom/client';
import { PageStrip, type PageStripProps } from '../../ui/src/editor/PageStrip';
import { firstViewShown } from '../../ui/src/shell/deferred';
import type { Page } from '../../ui/src/lib/types';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const page = (n: number): Page => ({ id: `p${n}`, name: `Page ${n}`, position: n });

// The page indicator's digits as the user sees them: each one's text, and whether it slides in.
function digits(host: HTMLElement): Array<[string, boolean]> {
  return [...host.querySelectorAll('[data-testid="page-indicator"] .digits')].map((d) => [
    d.textContent ?? '',
    d.classList.contains('is-new'),
  ]);
}

describe('page indicator', () => {
  let host: HTMLDivElement;
  let root: Root;
  const draw = (current: number, pages: number) =>
    act(async () => {
      const props: PageStripProps = {
        pages: Array.from({ length: pages }, (_, i) => page(i)),
        buttonsByPage: {},
        cols: 2,
        rows: 3,
        current,
        goTo() {},
        addPage() {},
        deletePage() {},
        reorder() {},
      };
      root.render(createElement(PageStrip, props));
    });

  beforeAll(() => {
    host = document.createElement('div');
    document.body.append(host);
    root = createRoot(host);
  });
  afterAll(async () => {
    await act(async () => root.unmount());
    host.remove();
  });

  // One page's life, in order: the module remembers whether the first view has shown.
  it('stands still while the first view is drawn, even as its pages arrive, and slides digits in as they change after', async () => {
    await draw(0, 0);
    await draw(0, 2);
    expect(digits(host)).toEqual([
      ['1', false],
      ['2', false],
    ]);
    firstViewShown();
    await draw(0, 2);
    expect(digits(host), 'a view once shown keeps its digits still').toEqual([
      ['1', false],
      ['2', false],
    ]);
    await draw(1, 2);
    expect(digits(host)).toEqual([
      ['2', true],
      ['2', false],
    ]);
    await draw(1, 3);
    expect(digits(host)).toEqual([
      ['2', true],
      ['3', true],
    ]);
    await draw(0, 3);
    expect(digits(host), 'back on the first page, its digit slides in like any other').toEqual([
      ['1', true],
      ['3', true],
    ]);
  });
});
