import { act, createElement } from '../../ui/node_modules/react';
import { createRoot, type Root } from '../../ui/node_modules/react-dom/client';
import { initTranslations } from '../../ui/src/i18n';
import { UpdateCard } from '../../ui/src/settings/UpdateCard';
import { FakeBridge, flush } from './fakeBridge';

// Its own file: the update state is one per page, and the page here starts with the card.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initTranslations('en');

const $ = (sel: string) => document.querySelector(sel) as HTMLElement | null;

describe('update card', () => {
  test('downloads an offered update unasked, then offers the restart with the noted version', async () => {
    let finish!: () => void;
    const b = new FakeBridge()
      .on('plugin:updater|check', () => ({ version: '1.3.0' }))
      .on('plugin:updater|download_and_install', () => new Promise<void>((r) => (finish = r)))
      .on('plugin:process|restart', () => null)
      .install();
    const host = document.createElement('div');
    document.body.append(host);
    const root: Root = createRoot(host);
    await act(async () => root.render(createElement(UpdateCard)));
    await act(flush);
    expect(b.count('plugin:updater|download_and_install')).toBe(1);
    expect($('[data-testid=update-card]')).toBeNull();
    await act(async () => finish());
    await act(flush);
    expect($('[data-testid=update-card]')?.textContent).toBe('Restart to updatev1.3.0');
    await act(async () => $('[data-testid=update-card]')!.click());
    expect(b.count('plugin:process|restart')).toBe(1);
    expect(b.count('plugin:updater|check')).toBe(1);
    await act(async () => root.unmount());
  });
});
