// Keeps each stored button's category and missing-plug-in mark in step with the action library: run
// when the library changes (plug-ins come and go) and when the number of buttons changes.
import { libraryVersion, recomputeAllButtonMeta, subscribeLibrary } from '../actions/library';
import type { ShellStore } from '../shell/store';
import { saveButton } from './ButtonEditor';

export function startButtonMetaSync(store: ShellStore): () => void {
  let lastVersion = -1;
  let lastCount = -1;
  let running = false;
  const check = () => {
    const buttons = Object.values(store.state.buttonsByPage).flat();
    const version = libraryVersion();
    if (running || buttons.length === 0 || (version === lastVersion && buttons.length === lastCount)) return;
    lastVersion = version;
    lastCount = buttons.length;
    running = true;
    void recomputeAllButtonMeta(buttons, (b) => saveButton(store, b))
      .then((n) => {
        if (n > 0) console.info(`[recompute] updated ${n} button(s) meta`);
      })
      .finally(() => {
        running = false;
      });
  };
  const un1 = store.subscribe(check);
  const un2 = subscribeLibrary(check);
  check();
  return () => {
    un1();
    un2();
  };
}
