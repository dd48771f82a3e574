// The six PIN digits, shown over everything when a phone has asked to pair.
import { Glyph } from '../icons/Glyph';
import { t } from '../i18n';
import { useShell, useShellStore } from '../shell/useShell';
import { countdownText } from '../shell/links';

export function PinDialog() {
  const s = useShell();
  const store = useShellStore();
  if (!s.pin || !s.phoneRequested) return null;
  const digits = s.pin.pin.split('');
  return (
    <div className="backdrop pin-backdrop" data-testid="pin-dialog">
      <div className="pin-card" role="dialog" aria-modal>
        <button type="button" className="icon-button pin-close" title={t('common.close')} onClick={() => store.dismissPinDialog()}>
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
        <div className="pin-countdown">{countdownText(s.pin.secondsRemaining)}</div>
      </div>
    </div>
  );
}
