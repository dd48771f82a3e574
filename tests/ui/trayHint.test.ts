// The window's word to a GNOME user without a tray host: said once, only on GNOME, only while no
// host draws the icon, in every language the window speaks.
import { beforeEach, describe, expect, it } from 'vitest';
import { showTrayHint } from '../../ui/src/shell/trayHint';
import { initTranslations } from '../../ui/src/i18n';
import type { Notifier, Tone, ToastOptions } from '../../ui/src/shell/notify';
import { FakeBridge } from './fakeBridge';

class Toasts implements Notifier {
  shown: Array<{ tone: Tone; title: string; opts?: ToastOptions }> = [];
  dismissed: string[] = [];
  show(tone: Tone, title: string, opts?: ToastOptions) {
    this.shown.push({ tone, title, opts });
  }
  dismiss(id: string) {
    this.dismissed.push(id);
  }
}

describe('tray hint', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    { hosted: false, gnome: true, shown: 1 },
    { hosted: true, gnome: true, shown: 0 },
    { hosted: false, gnome: false, shown: 0 },
  ])('hosted $hosted, GNOME $gnome: shown $shown time(s) over two starts', async ({ hosted, gnome, shown }) => {
    new FakeBridge().on('tray_host_status', () => ({ hosted, gnome })).install();
    const toasts = new Toasts();
    const i18n = initTranslations('en');
    const t = (k: string) => i18n.t(k);
    await showTrayHint(toasts, t, 0);
    await showTrayHint(toasts, t, 0);
    expect(toasts.shown.length).toBe(shown);
    if (!shown) return;
    expect(toasts.shown[0].opts?.description).toContain('Ubuntu AppIndicators');
    expect(toasts.shown[0].opts?.duration).toBe(Infinity);
    toasts.shown[0].opts?.action?.onClick();
    expect(toasts.dismissed).toEqual(['tray-hint']);
  });

  it('a back end that cannot tell says nothing, and asks again at the next start', async () => {
    const b = new FakeBridge().install();
    const toasts = new Toasts();
    const i18n = initTranslations('en');
    await showTrayHint(toasts, (k) => i18n.t(k), 0);
    b.on('tray_host_status', () => ({ hosted: false, gnome: true }));
    await showTrayHint(toasts, (k) => i18n.t(k), 0);
    expect(toasts.shown.length).toBe(1);
  });

  it.each(['en', 'ja', 'ko'] as const)('names the extension as the Extensions app shows it (%s)', async (lang) => {
    new FakeBridge().on('tray_host_status', () => ({ hosted: false, gnome: true })).install();
    const toasts = new Toasts();
    const i18n = initTranslations(lang);
    await showTrayHint(toasts, (k) => i18n.t(k), 0);
    expect(toasts.shown[0].opts?.description).toContain('Ubuntu AppIndicators');
    expect(toasts.shown[0].opts?.description).toContain('gnome-shell-extension-appindicator');
    expect(toasts.shown[0].title).not.toBe('trayHint.title');
  });
});
