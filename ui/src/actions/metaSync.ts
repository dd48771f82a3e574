// Keeps each button's category and missing-plug-in mark in step with the action library: run when
// the library changes (plug-ins come and go) and when the number of buttons changes. The back end
// keeps neither field, so the marks go onto the UI's own copy: saving would only push an unchanged
// layout to every phone.
import { libraryVersion, recomputeAllButtonMeta, subscribeLibrary } from './library';
import type { ButtonDef } from '../lib/types';
import type { ShellStore } from '../shell/store';

export function applyMetaLocally(store: ShellStore, b: ButtonDef): Promise<void> {
  if (!b.pageId) return Promise.resolve();
  const list = store.state.buttonsByPage[b.pageId] ?? [];
  const i = list.findIndex((x) => x.id === b.id);
  if (i < 0) return Promise.resolve();
  const next = [...list];
  next[i] = { ...list[i], categoryKey: b.categoryKey, missingPlugin: b.missingPlugin };
  store.setPageButtons(b.pageId, next);
  return Promise.resolve();
}

export function startButtonMetaSync(
  store: ShellStore,
  save: (b: ButtonDef) => Promise<unknown> = (b) => applyMetaLocally(store, b),
): () => void {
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
    void recomputeAllButtonMeta(buttons, save)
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
