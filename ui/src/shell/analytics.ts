// Usage analytics: no analytics service is configured for this program, so events go nowhere unless
// a sink is set (tests set one). Sending never waits and never raises.
export type AnalyticsEvent =
  | 'app_open'
  | 'window_opened'
  | 'accessibility_granted'
  | 'accessibility_denied'
  | 'pair_session_started'
  | 'pair_completed'
  | 'device_connected'
  | 'device_disconnected'
  | 'button_edited'
  | 'updater_event';

type Sink = (event: AnalyticsEvent, params?: Record<string, unknown>) => void;
let sink: Sink | null = null;

export function setAnalyticsSink(s: Sink | null): void {
  sink = s;
}

export function track(event: AnalyticsEvent, params?: Record<string, unknown>): void {
  try {
    sink?.(event, params);
  } catch {
    // dropped
  }
}
