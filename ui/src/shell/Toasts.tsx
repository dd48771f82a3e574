// The toaster and the toast calls, in a chunk of their own: a first view shows no toast, so the
// toast library loads once it has shown (or when a toast is asked for before).
import { Toaster } from 'sonner';
import { ToastIcons } from './ToastIcons';

export { toast } from 'sonner';

// Top: below the title bar. Bottom: above the two links of the pairing view.
const TOAST_OFFSET = { top: 40, bottom: 60, left: 16, right: 16 };

// Below the window's own title bar, so that no toast hides its buttons.
export function Toasts() {
  return (
    <Toaster
      position="top-center"
      expand
      visibleToasts={6}
      gap={8}
      offset={TOAST_OFFSET}
      mobileOffset={TOAST_OFFSET}
      icons={ToastIcons}
      toastOptions={{ className: 'toast', style: { maxWidth: 320 } }}
    />
  );
}
