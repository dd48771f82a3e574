// The floating update card: downloads an available update without asking, then offers the restart;
// a failure shows once with a close button.
import { useEffect, useRef, useState } from 'react';
import { Glyph } from '../icons/Glyph';
import { useTranslation } from 'react-i18next';
import { t } from '../i18n';
import { updateStore } from './updateStore';
import { useUpdateState } from './UpdateRow';
import './settings.css';

export function UpdateCard() {
  useTranslation();
  const s = useUpdateState();
  const noted = useRef<string | null>(null);
  const [dismissed, setDismissed] = useState(false);
  useEffect(() => {
    if (s.kind === 'available' && noted.current === null) {
      noted.current = s.version;
      void updateStore.download();
    }
  }, [s]);
  if (s.kind === 'ready')
    return (
      <button
        type="button"
        className="update-card"
        data-testid="update-card"
        onClick={() => void updateStore.restart()}
      >
        <span className="update-card-title">{t('updateRow.restartToUpdate')}</span>
        <span className="muted">{`v${noted.current ?? ''}`}</span>
      </button>
    );
  if (s.kind === 'error' && !dismissed)
    return (
      <div className="update-card is-error" data-testid="update-card" role="alert">
        <span className="update-card-title">{t('updateRow.failed')}</span>
        <span className="muted update-card-reason">{s.message}</span>
        <button
          type="button"
          className="icon-button update-card-close"
          aria-label="Dismiss"
          onClick={() => setDismissed(true)}
        >
          <Glyph name="X" size={14} />
        </button>
      </div>
    );
  return null;
}
