// Claude web sign-in, asked for by a plug-in: an e-mail address, then the back end's sign-in window.
import { useEffect, useRef, useState } from 'react';
import * as Dialog from '@radix-ui/react-dialog';
import { useTranslation } from 'react-i18next';
import { errorText, invoke } from '../lib/bridge';
import { t } from '../i18n';
import { vectorAssets } from '../icons/brandAssets';
import { focusReturn } from '../shell/focusReturn';
import { sonnerNotifier } from '../shell/notify';
import { isClaudeEmail } from './demoGrid';
import { onOpenClaudeLogin } from './shellEvents';
import './settings.css';

export async function submitClaudeLogin(email: string, notifier = sonnerNotifier): Promise<void> {
  try {
    await invoke('claude_web_login', { email: email.trim() });
  } catch (e) {
    notifier.show('warning', errorText(e));
  }
}

export function ClaudeLoginDialog() {
  useTranslation();
  const [open, setOpen] = useState(false);
  const [email, setEmail] = useState('');
  const [busy, setBusy] = useState(false);
  const opener = useRef<HTMLElement | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const keep = focusReturn(opener);
  useEffect(() => onOpenClaudeLogin(() => setOpen(true)), []);
  const valid = isClaudeEmail(email);
  const go = () => {
    if (!valid || busy) return;
    setOpen(false);
    setBusy(true);
    void submitClaudeLogin(email).finally(() => setBusy(false));
  };
  const Logo = vectorAssets.claude?.draw;
  return (
    <Dialog.Root open={open} onOpenChange={setOpen}>
      <Dialog.Portal>
        <Dialog.Overlay className="set-backdrop" />
        <Dialog.Content
          className="claude-login"
          data-testid="claude-login"
          aria-describedby={undefined}
          onOpenAutoFocus={(e) => {
            keep.onOpenAutoFocus();
            e.preventDefault();
            field.current?.focus();
          }}
          onCloseAutoFocus={keep.onCloseAutoFocus}
        >
          {Logo && <Logo size={32} color="#D97757" />}
          <Dialog.Title className="admin-title">{t('claudeLogin.title')}</Dialog.Title>
          <ol className="pair-steps claude-steps">
            {[1, 2, 3].map((n) => (
              <li key={n} className="pair-step">
                <span className="pair-step-n">{n}</span>
                <span className="pair-step-body">{t(`claudeLogin.step${n}`)}</span>
              </li>
            ))}
          </ol>
          <p className="muted set-note">{t('claudeLogin.note')}</p>
          <form
            className="claude-form"
            onSubmit={(e) => {
              e.preventDefault();
              go();
            }}
          >
            <input
              className="set-input"
              data-testid="claude-email"
              type="email"
              ref={field}
              placeholder={t('claudeLogin.placeholder')}
              value={email}
              onChange={(e) => setEmail(e.target.value)}
            />
            <button
              type="submit"
              className="primary-button wide"
              data-testid="claude-continue"
              disabled={!valid || busy}
            >
              {busy ? t('claudeLogin.loading') : t('claudeLogin.continue')}
            </button>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
