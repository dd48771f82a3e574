// Keeps each button's category and missing-plug-in mark in step with the action library: run when
// the library changes (plug-ins come and go) and when the number of buttons changes. The back end
// keeps neither field, so the marks go onto the UI's own copy: saving would only push an unchanged
// layout to every phone.
import { libraryVersion, recomputeAllButtonMeta, subscribeLibrary } from './library';
import type { ButtonDef } from '../lib/types';
import type { ShellStore } from '../shell/store';

// The marks of one run reach the store as one change: a change for each button would draw the
// grids again for every one of them (hundreds of times over with a full layout).
export function applyMetaLocally(store: ShellStore, marked: ButtonDef[]): void {
  const byPage = new Map<string, Map<string, ButtonDef>>();
  for (const b of marked) {
    if (!b.pageId) continue;
    if (!byPage.has(b.pageId)) byPage.set(b.pageId, new Map());
    byPage.get(b.pageId)!.set(b.id, b);
  }
  if (byPage.size === 0) return;
  const next = { ...store.state.buttonsByPage };
  for (const [pageId, marks] of byPage) {
    const list = next[pageId];
    if (!list?.some((x) => marks.has(x.id))) continue;
    next[pageId] = list.map((x) => {
      const m = marks.get(x.id);
      return m ? { ...x, categoryKey: m.categoryKey, missingPlugin: m.missingPlugin } : x;
    });
  }
  store.set({ buttonsByPage: next });
}

// `save` stores one button's marks; without it the marks of a run go onto the store's copy at its end.
export function startButtonMetaSync(store: ShellStore, save?: (b: ButtonDef) => Promise<unknown>): () => void {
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
    const marked: ButtonDef[] = [];
    const keep = save ?? ((b: ButtonDef) => Promise.resolve(void marked.push(b)));
    void recomputeAllButtonMeta(buttons, keep)
      .then((n) => {
        applyMetaLocally(store, marked);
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
