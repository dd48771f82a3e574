// Browser smoke test: the built web UI in Debian's Chromium, talking to the real back end
// (vorpane_test_host) through the loopback test bridge. Usage: node smoke.mjs <test host> <ui dist dir>
import { join } from 'node:path';
import { check, until, withProgram } from './browserHarness.mjs';

const [host, dist] = process.argv.slice(2);

await withProgram(host, dist, async (open) => {
  const { page, call, problems } = await open();

  // A fresh desktop: the pairing view with a QR code and a running PIN countdown.
  check('pairing view shown', await until(() => page.locator('[data-view="pairing"]').isVisible()), true);
  check(
    'step texts in English',
    await until(() => page.getByText('Connect your PC and phone to the same Wi-Fi').isVisible()),
    true,
  );
  const server = await call('server_info');
  if (server.addresses.length > 0) {
    check('QR code drawn', await until(() => page.locator('[data-testid="pair-qr"]').isVisible()), true);
    check(
      'countdown on the refresh button',
      /^0:\d\d$/.test(await page.locator('[data-testid="pin-refresh"]').innerText()),
      true,
    );
  } else {
    check(
      'QR placeholder without an address',
      await until(() => page.locator('[data-testid="pair-qr-placeholder"]').isVisible()),
      true,
    );
  }

  // The install dialog closes on Escape.
  await page.locator('.pair-step .inline-button').first().click();
  check('install dialog opens', await until(() => page.locator('[data-testid="install-dialog"]').isVisible()), true);
  await page.keyboard.press('Escape');
  check(
    'install dialog closes on Escape',
    await until(async () => (await page.locator('[data-testid="install-dialog"]').count()) === 0),
    true,
  );

  // Mode "code": the address and port to type.
  await page.getByText('Connect manually').click();
  await until(() => page.getByText('Connect via QR').isVisible());
  if (server.addresses.length > 0) {
    check('address shown', await page.locator('[data-testid="pair-ip"]').innerText(), server.addresses[0]);
    check('port shown', await page.locator('[data-testid="pair-port"]').innerText(), String(server.port));
  }

  // A phone asks to pair: the back end issues a PIN and the PIN dialog shows it.
  await call('issue_pairing_pin');
  await call('plugin:event|emit', { event: 'pair-requested', payload: { deviceName: 'Pixel', addr: '127.0.0.1' } });
  // When the shown PIN runs out, a new one takes its place; a loaded machine can get there mid-test.
  let runsOutAt = Infinity;
  const shown = await until(async () => {
    const status = await call('pairing_status');
    const digits = (await page.locator('[data-testid="pin-dialog"] .pin-digit').allInnerTexts()).join('');
    if (!status || digits !== status.pin) return undefined;
    runsOutAt = Date.now() + (status.secondsRemaining - 1) * 1000;
    return digits;
  });
  check('PIN dialog shows the back end PIN', typeof shown === 'string' && /^\d{6}$/.test(shown), true);

  // Theme from another window: the page turns dark.
  await call('plugin:event|emit', { event: 'theme-changed', payload: 'dark' });
  check(
    'theme-changed applied',
    await until(() => page.evaluate(() => document.documentElement.classList.contains('dark'))),
    true,
  );
  const shot = process.env.VORPANE_SCREENSHOT_DIR;
  if (shot) await page.screenshot({ path: join(shot, 'ui-smoke.png') });

  // The PIN dialog closes on Escape and keeps the PIN.
  await page.keyboard.press('Escape');
  check(
    'PIN dialog closes on Escape',
    await until(async () => (await page.locator('[data-testid="pin-dialog"]').count()) === 0),
    true,
  );
  const kept = (await call('pairing_status'))?.pin;
  check('the PIN stays valid', kept === shown || Date.now() >= runsOutAt ? shown : kept, shown);
  check('no page errors', problems, []);
});
