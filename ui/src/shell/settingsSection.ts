// Which settings section an "open-settings" payload names; the plug-in host adds its own rule
// (a loaded plug-in's id opens that plug-in's page).
let resolver: ((payload: unknown) => string | null) | null = null;

export function setSettingsSectionResolver(r: ((payload: unknown) => string | null) | null): void {
  resolver = r;
}

export function settingsSectionFor(payload: unknown): string {
  const own = resolver?.(payload);
  if (own) return own;
  return typeof payload === 'string' && payload ? payload : 'general';
}
