// The fonts' style sheet declares every subset of five weights, which takes the engine longer to
// read than the whole script: it loads beside the script instead of before it, and the views wait
// for it, so that no text is laid out before its font is declared.
let loading: Promise<unknown> | null = null;

export function fontFaces(): Promise<unknown> {
  loading ??= import('./fonts');
  return loading;
}
