// The phone app's download link as a QR code; a click beside the card or Escape closes it.
import { useEffect, useRef, useState } from 'react';
import * as Dialog from '@radix-ui/react-dialog';
import { QRCodeSVG } from 'qrcode.react';
import { Glyph } from '../icons/Glyph';
import { t } from '../i18n';
import { DOWNLOAD_LINK } from '../shell/links';

export function InstallDialog({ onClose }: { onClose: () => void }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(DOWNLOAD_LINK);
    } catch {
      return;
    }
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), 1500);
  };
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="backdrop" data-testid="install-dialog">
          <Dialog.Content className="install-card" style={{ width: 240 }} aria-describedby={undefined}>
            <Dialog.Title className="sr-only">{t('pairingScreen.installButton')}</Dialog.Title>
            <div className="qr-tile" style={{ padding: 12 }}>
              <QRCodeSVG
                value={DOWNLOAD_LINK}
                size={180}
                level="M"
                bgColor="#FFFFFF"
                fgColor="#000000"
                title={t('pairingScreen.installButton')}
              />
            </div>
            <button type="button" className="secondary-button" onClick={() => void copy()}>
              <Glyph name={copied ? 'Check' : 'Copy'} size={14} />
              <span>{copied ? t('installDialog.copied') : t('installDialog.copyLink')}</span>
            </button>
          </Dialog.Content>
        </Dialog.Overlay>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
