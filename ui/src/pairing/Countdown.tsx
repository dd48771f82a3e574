// The PIN's countdown: the one part of the pairing views that changes every second. Its box is sized
// by a hidden "0:00" and holds the text in a contained box of its own, so a step lays out and paints
// those few pixels alone, never the card around it.
import { countdownText } from '../shell/links';
import { useCountdown } from '../shell/useShell';

export function Countdown() {
  return (
    <span className="countdown">
      <span>{countdownText(useCountdown())}</span>
    </span>
  );
}
