// A confirmation dialog that answers through a promise: the node to render and the question to ask.
import { useCallback, useRef, useState, type ReactNode } from 'react';
import * as Dialog from '@radix-ui/react-dialog';
import { t, textLanguage } from '../i18n';
import { focusReturn } from './focusReturn';

export function useConfirm(): [ReactNode, (text: string) => Promise<boolean>] {
  const [ask, setAsk] = useState<{ text: string; answer: (ok: boolean) => void } | null>(null);
  const confirm = useCallback(
    (text: string) => new Promise<boolean>((resolve) => setAsk({ text, answer: resolve })),
    [],
  );
  const opener = useRef<HTMLElement | null>(null);
  const done = (ok: boolean) => {
    ask?.answer(ok);
    setAsk(null);
  };
  const node = (
    <Dialog.Root open={ask !== null} onOpenChange={(open) => !open && done(false)}>
      <Dialog.Portal>
        <Dialog.Overlay className="backdrop confirm-backdrop" />
        <Dialog.Content
          className="modal confirm-card"
          data-testid="confirm-dialog"
          aria-describedby={undefined}
          {...focusReturn(opener)}
        >
          <Dialog.Title className="confirm-text" lang={textLanguage(ask?.text)}>
            {ask?.text}
          </Dialog.Title>
          <div className="confirm-buttons">
            <button type="button" className="secondary-button" onClick={() => done(false)}>
              {t('common.cancel')}
            </button>
            <button type="button" className="primary-button" data-testid="confirm-ok" onClick={() => done(true)}>
              {t('common.confirm')}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
  return [node, confirm];
}
