// Start page: shows the program's version and, when a phone asks to pair, the PIN to type on it.
const api = window.__VORPANE__;
const status = document.getElementById('status');
const pairing = document.getElementById('pairing');
const pinText = document.getElementById('pin');
const pinFor = document.getElementById('pin-for');
let countdown = null;

function showPin(name) {
  api.invoke('pairing_status').then((s) => {
    if (!s) return;
    clearInterval(countdown);
    pinText.textContent = s.pin;
    let left = s.secondsRemaining;
    const tick = () => {
      pinFor.textContent = `Type this PIN on ${name}: ${left} s left`;
      if (left-- <= 0) {
        clearInterval(countdown);
        pairing.hidden = true;
      }
    };
    tick();
    countdown = setInterval(tick, 1000);
    pairing.hidden = false;
  }, (err) => { status.textContent = String(err); });
}

if (!api) {
  status.textContent = 'The desktop bridge is not available.';
} else {
  api.invoke('plugin:app|version').then(
    (version) => {
      document.getElementById('version').textContent = `Version ${version}`;
      status.textContent = 'Ready. Open the phone app to pair.';
    },
    (err) => { status.textContent = String(err); });
  api.listen('pair-requested', (e) => showPin((e.payload && e.payload.deviceName) || 'your phone'));
  api.listen('mobile-connected', () => {
    clearInterval(countdown);
    pairing.hidden = true;
    status.textContent = 'A phone is connected.';
  });
}
