// Toasts of the UI, behind a small seam so the shell's logic can be tested without the toast library.
import { toast } from 'sonner';

export type ToastOptions = {
  id?: string;
  description?: string;
  duration?: number;
  action?: { label: string; onClick: () => void };
  icon?: null;
  position?: 'top-center' | 'top-right';
  className?: string;
  // The toast went, by its time or by the user.
  onClose?: () => void;
};
export type Tone = 'success' | 'error' | 'warning' | 'info';

export interface Notifier {
  show(tone: Tone, title: string, opts?: ToastOptions): void;
  dismiss(id: string): void;
}

export const sonnerNotifier: Notifier = {
  show(tone, title, opts = {}) {
    const { icon, className, onClose, ...rest } = opts;
    toast[tone](title, {
      ...rest,
      ...(onClose ? { onDismiss: onClose, onAutoClose: onClose } : {}),
      ...(icon === null ? { icon: null } : {}),
      ...(className ? { className: `toast ${className}` } : {}),
    });
  },
  dismiss(id) {
    toast.dismiss(id);
  },
};

// Toasts are read as they come and through the toaster's own key (Alt+T); kept out of the Tab order,
// since the toaster hands the focus back to where it came from whenever it leaves, so Tab would go
// back and forth between a toast and the control before it for ever.
export function keepToastsOutOfTabOrder(root: Node = document.body): () => void {
  const fix = () => {
    for (const el of (root as ParentNode).querySelectorAll?.('[data-sonner-toast][tabindex="0"]') ?? [])
      el.setAttribute('tabindex', '-1');
  };
  fix();
  const observer = new MutationObserver(fix);
  observer.observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ['tabindex'] });
  return () => observer.disconnect();
}
