// Placeholder page: shows the program's version, asked of the back end once it has loaded.
const api = window.__VORPANE__;
const status = document.getElementById('status');
if (!api) {
  status.textContent = 'The desktop bridge is not available.';
} else {
  api.invoke('plugin:app|version').then(
    (version) => {
      document.getElementById('version').textContent = `Version ${version}`;
      status.textContent = 'Ready. Open the phone app to pair.';
    },
    (err) => { status.textContent = String(err); });
}
