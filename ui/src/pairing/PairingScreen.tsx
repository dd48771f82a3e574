// Brings a phone to the desktop: numbered steps with a QR code of the pairing link (mode "qr") or
// the address and port to type on the phone (mode "code").
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { QRCodeSVG } from 'qrcode.react';
import { useTranslation } from 'react-i18next';
import { Glyph } from '../icons/Glyph';
import { parseMarkup, t } from '../i18n';
import { invoke } from '../lib/bridge';
import { useShell, useShellStore } from '../shell/useShell';
import { networkWarning, pairingLink, TROUBLESHOOT_URL } from '../shell/links';
import { sonnerNotifier } from '../shell/notify';
import { useToastsBottom } from '../shell/toastRoom';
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
  const { i18n } = useTranslation();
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
  }, [which, server, i18n.language]); // raised again in the page's language when it changes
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

// The content starts below the toasts at the top (the full-window form makes room, the dialog is
// moved) and ends above the links: the steps go over the QR code while both fit there, else beside
// it, where the steps scroll and the code stays whole. `room` is the height between those edges; the
// steps-over-QR height is kept, to go back once it fits again.
function useBesideLayout(room: number, content: React.RefObject<HTMLDivElement | null>, key: string): boolean {
  const [beside, setBeside] = useState(false);
  const overHeight = useRef(0);
  useLayoutEffect(() => {
    overHeight.current = 0;
    setBeside(false);
  }, [key]);
  useLayoutEffect(() => {
    const el = content.current;
    if (!el || room <= 0) return;
    if (!beside && el.scrollHeight > room) {
      overHeight.current = el.scrollHeight;
      setBeside(true);
    } else if (beside && overHeight.current > 0 && overHeight.current <= room) setBeside(false);
  });
  return beside;
}

// The height from the content's top to just above the note on wrong PINs or the links, whichever is
// higher, measured after each render and when the window is resized.
function useRoom(screen: React.RefObject<HTMLDivElement | null>, content: React.RefObject<HTMLDivElement | null>) {
  const [room, setRoom] = useState(0);
  const [size, setSize] = useState(0);
  useEffect(() => {
    const resized = () => setSize(window.innerHeight);
    window.addEventListener('resize', resized);
    return () => window.removeEventListener('resize', resized);
  }, []);
  useLayoutEffect(() => {
    const box = screen.current;
    const el = content.current;
    if (!box || !el) return;
    const below = [...box.querySelectorAll<HTMLElement>(':scope > .pair-guessed, :scope > .pair-links')];
    const limit = Math.min(box.clientHeight, ...below.map((b) => b.offsetTop));
    const r = Math.max(0, limit - 8 - el.offsetTop);
    setRoom((old) => (old === r ? old : r));
  });
  return { room, size };
}

export function PairingScreen({ modal }: { modal: boolean }) {
  const s = useShell();
  const store = useShellStore();
  const theme = useEffectiveTheme();
  const { i18n } = useTranslation();
  useNetworkWarnings();
  // The dialog form is moved below the toasts by its style sheet; the full-window form makes room.
  const toasts = useToastsBottom();
  const toastsBottom = modal ? 0 : toasts;
  const [installOpen, setInstallOpen] = useState(false);
  const [shownMode, setShownMode] = useState(s.pinMode);
  const [fading, setFading] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const screen = useRef<HTMLDivElement | null>(null);
  const content = useRef<HTMLDivElement | null>(null);
  const { room, size } = useRoom(screen, content);
  const beside = useBesideLayout(room, content, `${i18n.language}:${shownMode}:${size}`);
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
  const refresh = (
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
  );
  const qr = shownMode === 'qr';

  return (
    <div ref={screen} className={`pairing ${modal ? 'pairing-modal' : 'pairing-full'}`}>
      <div className="drag-region" style={{ height: 28 }} data-window-drag />
      {/* Under toasts the logo gives its place to them and the steps start below them. */}
      {toastsBottom > 0 && (
        <div style={{ flex: 'none', height: Math.max(0, toastsBottom - 28 + 10) }} data-testid="toast-space" />
      )}
      {!modal && toastsBottom === 0 && (
        <img
          className="pairing-logo"
          src={theme === 'dark' ? logoDark : logoLight}
          width={56}
          height={56}
          alt="Vorpane"
        />
      )}
      <div
        ref={content}
        className={`pairing-content ${fading ? 'is-fading' : ''} ${beside && qr ? 'is-beside' : ''}`}
        style={room <= 0 ? undefined : { maxHeight: room }}
        data-testid="pairing-content"
      >
        <div className="pair-text">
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
            {qr ? (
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
          {qr && beside && refresh}
        </div>
        {qr && (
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
            {!beside && refresh}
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
        {qr ? (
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
