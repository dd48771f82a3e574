// The six PIN digits, shown over everything when a phone has asked to pair. Escape closes it like
// its close button; neither cancels the PIN.
import * as Dialog from '@radix-ui/react-dialog';
import { Glyph } from '../icons/Glyph';
import { t } from '../i18n';
import { useShell, useShellStore } from '../shell/useShell';
import { Countdown } from './Countdown';

export function PinDialog() {
  const s = useShell();
  const store = useShellStore();
  if (!s.pin || !s.phoneRequested) return null;
  const digits = s.pin.pin.split('');
  return (
    <Dialog.Root open onOpenChange={(open) => !open && store.dismissPinDialog()}>
      <Dialog.Portal>
        <Dialog.Overlay className="backdrop pin-backdrop" data-testid="pin-dialog">
          <Dialog.Content
            className="pin-card"
            aria-describedby={undefined}
            onPointerDownOutside={(e) => e.preventDefault()}
          >
            <Dialog.Title className="sr-only">PIN</Dialog.Title>
            <button
              type="button"
              className="icon-button pin-close"
              title={t('common.close')}
              onClick={() => store.dismissPinDialog()}
            >
              <Glyph name="X" size={16} />
            </button>
            <div className="pin-digits">
              {digits.map((d, i) => (
                <span key={i} style={{ display: 'contents' }}>
                  <span className="pin-digit">{d}</span>
                  {i === 2 && <span className="pin-spacer" />}
                </span>
              ))}
            </div>
            <div className="pin-countdown">
              <Countdown />
            </div>
          </Dialog.Content>
        </Dialog.Overlay>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
