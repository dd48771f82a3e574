// Brings a phone to the desktop: numbered steps with a QR code of the pairing link (mode "qr") or
// the address and port to type on the phone (mode "code").
import { useEffect, useRef, useState } from 'react';
import { QRCodeSVG } from 'qrcode.react';
import { useTranslation } from 'react-i18next';
import { Glyph } from '../icons/Glyph';
import { parseMarkup, t } from '../i18n';
import { invoke } from '../lib/bridge';
import { useShell, useShellStore } from '../shell/useShell';
import { networkWarning, pairingLink, TROUBLESHOOT_URL } from '../shell/links';
import { sonnerNotifier } from '../shell/notify';
import { useEffectiveTheme } from '../theme/useTheme';
import logoLight from '../assets/logo-light.svg';
import logoDark from '../assets/logo-dark.svg';
import { Countdown } from './Countdown';
import { InstallDialog } from './InstallDialog';

function Marked({ text }: { text: string }) {
  return (
    <>
      {parseMarkup(text).map((p, i) =>
        p.tag ? (
          <span key={i} className={`mark-${p.tag}`}>
            {p.text}
          </span>
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </>
  );
}

function Step({ n, children }: { n: number; children: React.ReactNode }) {
  return (
    <li className="pair-step">
      <span className="pair-step-n">{n}</span>
      <div className="pair-step-body">{children}</div>
    </li>
  );
}

// Lasting network warnings: raised while their condition holds and a pairing screen shows, at the
// top like every toast; gone with the screen, so that they never sit over the editor's grid.
// A warning raised again after its dismissal gets a new toast id: the toaster drops a toast
// re-created under an id it has dismissed.
let raised = 0;
const warningId = (which: string) => `${which}:${raised}`;

function useNetworkWarnings() {
  const { server } = useShell();
  useTranslation();
  const which = networkWarning(server);
  useEffect(() => {
    const ids = ['pairing-bind-error', 'pairing-no-lan', 'pairing-discovery-error'] as const;
    for (const id of ids) if (id !== which) sonnerNotifier.dismiss(warningId(id));
    if (!which || !server) return;
    const common = { id: warningId(which), duration: Infinity, className: LASTING_WARNING };
    if (which === 'pairing-bind-error')
      sonnerNotifier.show('error', t('pairingScreen.bindErrorTitle'), {
        ...common,
        description: t('pairingScreen.bindErrorBody', { port: server.port }),
      });
    else if (which === 'pairing-no-lan')
      sonnerNotifier.show('error', t('pairingScreen.noLanTitle'), {
        ...common,
        description: t('pairingScreen.noLanBody'),
      });
    else
      sonnerNotifier.show('warning', t('pairingScreen.discoveryErrorTitle'), {
        ...common,
        description: t('pairingScreen.discoveryErrorBody'),
      });
  }, [which, server]);
  useEffect(
    () => () => {
      if (!which) return;
      sonnerNotifier.dismiss(warningId(which));
      raised += 1;
    },
    [which],
  );
  return which;
}

const LASTING_WARNING = 'lasting-warning';

// The lowest edge of the lasting warning on screen (0 while none shows): the full-window screen
// starts below it, so it covers none of the steps' controls. Its height depends on the language.
function useWarningBottom(active: boolean): number {
  const [bottom, setBottom] = useState(0);
  useEffect(() => {
    if (!active) {
      setBottom(0);
      return;
    }
    // A warning's own height changes with its text's font and wrapping.
    const resized = new ResizeObserver(() => measure());
    const measure = () => {
      const els = [...document.querySelectorAll<HTMLElement>(`[data-sonner-toast].${LASTING_WARNING}`)];
      for (const e of els) resized.observe(e);
      const b = Math.max(0, ...els.map((e) => Math.ceil(e.getBoundingClientRect().bottom)));
      setBottom((old) => (old === b ? old : b));
    };
    measure();
    // Measured when the toasts change and when their moves end, never on a clock: an idle window
    // does no work.
    const observer = new MutationObserver(measure);
    observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['style'] });
    const ends = ['transitionend', 'animationend'] as const;
    for (const e of ends) document.addEventListener(e, measure, true);
    window.addEventListener('resize', measure);
    return () => {
      observer.disconnect();
      resized.disconnect();
      for (const e of ends) document.removeEventListener(e, measure, true);
      window.removeEventListener('resize', measure);
    };
  }, [active]);
  return bottom;
}

export function PairingScreen({ modal }: { modal: boolean }) {
  const s = useShell();
  const store = useShellStore();
  const theme = useEffectiveTheme();
  useTranslation();
  const warned = useNetworkWarnings() !== null;
  const warningBottom = useWarningBottom(warned && !modal);
  const [installOpen, setInstallOpen] = useState(false);
  const [shownMode, setShownMode] = useState(s.pinMode);
  const [fading, setFading] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    if (s.pinMode === shownMode) return;
    setFading(true);
    timer.current = setTimeout(() => {
      setShownMode(s.pinMode);
      setFading(false);
    }, 200);
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
  }, [s.pinMode, shownMode]);

  const link = pairingLink(s.server?.addresses, s.server?.port, s.pin?.pin);
  const address = s.server?.addresses[0];
  const troubleshoot = () => void invoke('plugin:opener|open_url', { url: TROUBLESHOOT_URL }).catch(() => {});

  return (
    <div className={`pairing ${modal ? 'pairing-modal' : 'pairing-full'}`}>
      <div className="drag-region" style={{ height: 28 }} data-window-drag />
      {/* Under a lasting warning the logo gives its place to it and the steps start below it. */}
      {!modal && warningBottom > 0 && (
        <div style={{ height: Math.max(0, warningBottom - 28 + 10) }} data-testid="warning-space" />
      )}
      {!modal && warningBottom === 0 && (
        <img
          className="pairing-logo"
          src={theme === 'dark' ? logoDark : logoLight}
          width={56}
          height={56}
          alt="Vorpane"
        />
      )}
      <div className={`pairing-content ${fading ? 'is-fading' : ''}`}>
        <ol className="pair-steps">
          <Step n={1}>
            <Marked text={t('pairingScreen.step1Install')} />{' '}
            <button type="button" className="inline-button" onClick={() => setInstallOpen(true)}>
              {t('pairingScreen.installButton')}
            </button>
          </Step>
          <Step n={2}>
            <Marked text={t('pairingScreen.step2Wifi')} />
          </Step>
          {shownMode === 'qr' ? (
            <Step n={3}>
              <Marked text={t('pairingScreen.step3QrScan')} />
            </Step>
          ) : (
            <>
              <Step n={3}>
                <Marked text={t('pairingScreen.step3ManualEnter')} />
                {address && (
                  <div className="pair-address">
                    <div>
                      <span className="muted">{t('pairingScreen.ipLabel')}</span>{' '}
                      <span className="selectable" data-testid="pair-ip">
                        {address}
                      </span>
                    </div>
                    <div>
                      <span className="muted">{t('pairingScreen.portLabel')}</span>{' '}
                      <span className="selectable" data-testid="pair-port">
                        {s.server?.port}
                      </span>
                    </div>
                  </div>
                )}
              </Step>
              <Step n={4}>
                <Marked text={t('pairingScreen.step4EnterCode')} />
              </Step>
            </>
          )}
        </ol>
        {shownMode === 'qr' && (
          <div className="pair-qr">
            <div className="qr-tile" style={{ padding: 12 }}>
              {link ? (
                <QRCodeSVG
                  value={link}
                  size={128}
                  level="M"
                  bgColor="#FFFFFF"
                  fgColor="#000000"
                  title={t('pairingScreen.connectWithQr')}
                  data-testid="pair-qr"
                />
              ) : (
                <div className="qr-placeholder" data-testid="pair-qr-placeholder" />
              )}
            </div>
            <button
              type="button"
              className="refresh-button"
              data-testid="pin-refresh"
              disabled={s.busy || !s.pin}
              onClick={() => void store.requestPin()}
            >
              <Glyph name="ArrowsClockwise" size={14} weight="bold" />
              <span>
                <Countdown />
              </span>
            </button>
          </div>
        )}
      </div>
      {s.pin?.wrongPinsTried && (
        <p className="pair-guessed" role="status" data-testid="pin-guessed">
          {t('pairingScreen.wrongPinsTried')}
        </p>
      )}
      {s.pinWaits && !s.pin && (
        <div className="pair-guessed" role="status" data-testid="pin-waits">
          <p>{t('pairingScreen.pinWaits')}</p>
          <button type="button" className="text-link" disabled={s.busy} onClick={() => void store.requestPin(true)}>
            {t('pairingScreen.showNewPin')}
          </button>
        </div>
      )}
      <div className="pair-links">
        {shownMode === 'qr' ? (
          <button type="button" className="text-link" onClick={() => store.setPinMode('code')}>
            {t('pairingScreen.connectDirectly')}
          </button>
        ) : (
          <button type="button" className="text-link" onClick={() => store.setPinMode('qr')}>
            {t('pairingScreen.connectWithQr')}
          </button>
        )}
        <button type="button" className="text-link" onClick={troubleshoot}>
          {t('pairingScreen.troubleshootLink')}
        </button>
      </div>
      {installOpen && <InstallDialog onClose={() => setInstallOpen(false)} />}
    </div>
  );
}
