// A stand-in for the shell's toasts: what code under test shows, by tone and title, in order.
import type { Notifier, Tone } from '../../ui/src/shell/notify';

export class Toasts implements Notifier {
  shown: Array<{ tone: Tone; title: string }> = [];
  show(tone: Tone, title: string) {
    this.shown.push({ tone, title });
  }
  dismiss() {}
}
