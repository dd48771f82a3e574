// Where the keyboard goes when a dialog closes: back to the control that opened it while that is
// still on screen, else to the first control of what is left (the dialog below, or the view), never
// to the page's body. WebKit gives a clicked button no focus, so the control clicked last stands
// for the opener until the focus moves.
const CONTROL = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

let clicked: HTMLElement | null = null;

export function trackOpeners(doc: Document = document): () => void {
  const onClick = (e: Event) => {
    const t = e.target instanceof Element ? e.target.closest(CONTROL) : null;
    clicked = t instanceof HTMLElement ? t : null;
  };
  const onFocus = () => (clicked = null);
  doc.addEventListener('click', onClick, true);
  doc.addEventListener('focusin', onFocus, true);
  return () => {
    doc.removeEventListener('click', onClick, true);
    doc.removeEventListener('focusin', onFocus, true);
  };
}

// The control that opens a dialog now: the focused one, or the one just clicked.
export function currentOpener(): HTMLElement | null {
  const a = document.activeElement;
  if (a instanceof HTMLElement && a !== document.body) return a;
  return clicked?.isConnected ? clicked : null;
}

function usable(el: Element | null, within: Element): el is HTMLElement {
  return (
    el instanceof HTMLElement &&
    el.isConnected &&
    within.contains(el) &&
    !(el as HTMLButtonElement).disabled &&
    !el.closest('[inert], [aria-hidden="true"], [hidden]') &&
    el.getClientRects().length > 0
  );
}

// What stays on screen: the topmost dialog still open, else the view.
function remaining(): Element {
  const dialogs = [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].filter(
    (d) => d.getClientRects().length > 0,
  );
  return dialogs.at(-1) ?? document.querySelector('[data-view]') ?? document.body;
}

export function focusAfterClose(opener: HTMLElement | null): void {
  const within = remaining();
  const target = usable(opener, within)
    ? opener
    : [...within.querySelectorAll(CONTROL)].find((el): el is HTMLElement => usable(el, within));
  target?.focus();
}

// The two handlers of a Radix dialog's content that keep the keyboard's place.
export function focusReturn(opener: { current: HTMLElement | null }) {
  return {
    onOpenAutoFocus: () => {
      opener.current = currentOpener();
    },
    onCloseAutoFocus: (e: Event) => {
      e.preventDefault();
      focusAfterClose(opener.current);
    },
  };
}
