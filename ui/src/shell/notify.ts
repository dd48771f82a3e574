// Toasts of the UI, behind a small seam so the shell's logic can be tested without the toast library.
import { toast } from 'sonner';

export type ToastOptions = {
  id?: string;
  description?: string;
  duration?: number;
  action?: { label: string; onClick: () => void };
  icon?: null;
  position?: 'top-center' | 'top-right' | 'bottom-center';
};
export type Tone = 'success' | 'error' | 'warning' | 'info';

export interface Notifier {
  show(tone: Tone, title: string, opts?: ToastOptions): void;
  dismiss(id: string): void;
}

export const sonnerNotifier: Notifier = {
  show(tone, title, opts = {}) {
    const { icon, ...rest } = opts;
    toast[tone](title, { ...rest, ...(icon === null ? { icon: null } : {}) });
  },
  dismiss(id) {
    toast.dismiss(id);
  },
};
