// The PIN's countdown: the one part of the pairing views that changes every second. A step writes the
// text node and nothing else: no render of the component, and a box sized by a hidden "0:00" that
// holds the text contained, so only those few pixels are laid out and painted again.
import { useLayoutEffect, useRef } from 'react';
import { countdownText } from '../shell/links';
import { useShellStore } from '../shell/useShell';

export function Countdown() {
  const store = useShellStore();
  const box = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const text = document.createTextNode('');
    box.current?.replaceChildren(text);
    const show = () => {
      const next = countdownText(store.countdown());
      if (text.nodeValue !== next) text.nodeValue = next;
    };
    show();
    return store.subscribeCountdown(show);
  }, [store]);
  return (
    <span className="countdown">
      <span ref={box} />
    </span>
  );
}
