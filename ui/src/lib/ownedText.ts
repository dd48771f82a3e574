// The text of a field the user types into. While the field has the focus the text is the field's own:
// a value handed down then is at best an echo of an earlier key and never replaces what was typed
// since. While an input method composes, the text is reported once composition ends. Without the
// focus the field shows the value it is given.
import { useEffect, useRef, useState } from 'react';

type Target = { value: string };

export function useOwnedText(value: string, onChange: (v: string) => void) {
  const [text, setText] = useState(value);
  const composing = useRef(false);
  const focused = useRef(false);
  const given = useRef(value);
  given.current = value;
  useEffect(() => {
    if (!composing.current && !focused.current) setText(value);
  }, [value]);
  return {
    value: text,
    onChange: (e: { target: Target }) => {
      setText(e.target.value);
      if (!composing.current) onChange(e.target.value);
    },
    onCompositionStart: () => {
      composing.current = true;
    },
    onCompositionEnd: (e: { currentTarget: Target }) => {
      composing.current = false;
      onChange(e.currentTarget.value);
    },
    onFocus: () => {
      focused.current = true;
    },
    onBlur: () => {
      focused.current = false;
      if (!composing.current) setText(given.current);
    },
  };
}
