// Where the toasts at the top of the window end, so that a view or a dialog can start below them
// instead of lying under them. Read from where each toast comes to rest, not from where its slide
// in or out has got to, so that what starts below them moves once rather than with the slide.
import { useSyncExternalStore } from 'react';

const TOASTS = '[data-sonner-toast][data-y-position="top"]';

// The lowest edge of the top toasts once at rest, in CSS pixels from the window's top; 0 with none.
export function toastsBottom(root: ParentNode = document): number {
  let bottom = 0;
  for (const el of root.querySelectorAll<HTMLElement>(TOASTS)) {
    if (el.dataset.removed === 'true' || el.dataset.visible === 'false') continue;
    // The toaster moves each toast down by its offset from the list's top; a slide moves, never scales.
    const box = el.getBoundingClientRect();
    const list = el.parentElement?.getBoundingClientRect();
    const offset = parseFloat(el.style.getPropertyValue('--offset'));
    const top = list && Number.isFinite(offset) ? list.top + offset : box.top;
    bottom = Math.max(bottom, Math.ceil(top + box.height));
  }
  return bottom;
}

let current = 0;
const listeners = new Set<() => void>();
let stop: (() => void) | null = null;

// Also the root's `--toasts-bottom`, for style sheets that place a dialog below the toasts.
function measure() {
  const b = toastsBottom();
  if (b === current) return;
  current = b;
  document.documentElement.style.setProperty('--toasts-bottom', `${b}px`);
  for (const l of listeners) l();
}

// One watch for every reader: toasts added, removed, moved (their offsets are inline styles) or
// re-laid (a new text, a font come in), and the window resized.
function start(): () => void {
  const mutations = new MutationObserver(measure);
  mutations.observe(document.body, {
    childList: true,
    subtree: true,
    characterData: true,
    attributes: true,
    attributeFilter: ['style', 'data-removed', 'data-visible', 'data-mounted'],
  });
  const sizes = new ResizeObserver(measure);
  const watchSizes = new MutationObserver(() => {
    sizes.disconnect();
    for (const el of document.querySelectorAll(TOASTS)) sizes.observe(el);
  });
  watchSizes.observe(document.body, { childList: true, subtree: true });
  for (const el of document.querySelectorAll(TOASTS)) sizes.observe(el);
  window.addEventListener('resize', measure);
  document.fonts?.addEventListener?.('loadingdone', measure);
  measure();
  return () => {
    mutations.disconnect();
    watchSizes.disconnect();
    sizes.disconnect();
    window.removeEventListener('resize', measure);
    document.fonts?.removeEventListener?.('loadingdone', measure);
    document.documentElement.style.removeProperty('--toasts-bottom');
    current = 0;
  };
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  if (!stop) stop = start();
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0 && stop) {
      stop();
      stop = null;
    }
  };
}

// The top toasts' lowest edge at rest, kept up to date (with `--toasts-bottom`) while a component
// that calls it is mounted.
export function useToastsBottom(): number {
  return useSyncExternalStore(subscribe, () => current);
}
