// The PIN's countdown: the one part of the pairing views that changes every second.
import { countdownText } from '../shell/links';
import { useCountdown } from '../shell/useShell';

export function Countdown() {
  return <>{countdownText(useCountdown())}</>;
}
