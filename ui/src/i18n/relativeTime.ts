// "5 minutes ago", "yesterday": seconds under a minute, then minutes, hours, days, in the UI language.
export function relativeUnit(deltaSeconds: number): { value: number; unit: Intl.RelativeTimeFormatUnit } {
  const s = Math.max(0, Math.floor(deltaSeconds));
  if (s < 60) return { value: -s, unit: 'second' };
  if (s < 3600) return { value: -Math.floor(s / 60), unit: 'minute' };
  if (s < 86400) return { value: -Math.floor(s / 3600), unit: 'hour' };
  return { value: -Math.floor(s / 86400), unit: 'day' };
}

export function relativeTime(lang: string, sinceSeconds: number, nowMs: number): string {
  const { value, unit } = relativeUnit(nowMs / 1000 - sinceSeconds);
  return new Intl.RelativeTimeFormat(lang, { numeric: 'auto' }).format(value, unit);
}
