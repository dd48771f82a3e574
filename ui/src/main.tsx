// Start-up, in order: the Latin face (declared in the page's style sheet, its file fetched beside
// the script) and both views' chunks are asked for, translations and their synchronisation, theme,
// the app_open event, then the root and the toasts. The Japanese font (at once for a Japanese
// page), the settings, the button editor with the action editors and the plug-in host load once
// the first view has shown; the whole icon set when something first needs it.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { Toaster } from 'sonner';
import { initTranslations, pickInitialLanguage, syncLanguageWithBackend } from './i18n';
import { installTokens } from './theme/tokens';
import { startTheme } from './theme/theme';
import { track } from './shell/analytics';
import { AppRoot, startViews } from './AppRoot';
import { SecretGate, SecretGateView } from './shell/secretGate';
import { ShellStore } from './shell/store';
import { ShellContext } from './shell/useShell';
import { keepToastsOutOfTabOrder, sonnerNotifier } from './shell/notify';
import { trackOpeners } from './shell/focusReturn';
import { ToastIcons } from './shell/ToastIcons';
import { showTrayHint } from './shell/trayHint';
import { afterFirstView } from './shell/deferred';
import { fontFaces, japaneseFaces } from './styles/fontFaces';
import './styles/fonts';
import './styles/app.css';

void fontFaces();
startViews();
const i18n = initTranslations(pickInitialLanguage(navigator.languages, navigator.language));
document.documentElement.lang = i18n.language;
void syncLanguageWithBackend();
installTokens();
startTheme();
track('app_open', { platform: navigator.platform || 'unknown', app_version: '1.2.0' });

// Top: below the title bar. Bottom: above the two links of the pairing view.
const TOAST_OFFSET = { top: 40, bottom: 60, left: 16, right: 16 };

const store = new ShellStore(sonnerNotifier);
// The shell and the plug-ins talk to phones: they start once the keyring with the desktop's keys is open.
// What the first view shows is read meanwhile, beside the keyring's status.
const gate = new SecretGate(sonnerNotifier, (key) => i18n.t(key));
const secretsOpen = gate.ready();
store.readAhead();
void secretsOpen.then(() => store.start({ readAhead: gate.openedAtOnce() }));
void secretsOpen.then(() => showTrayHint(sonnerNotifier, (key) => i18n.t(key)));
keepToastsOutOfTabOrder();
trackOpeners();
// A Japanese page waits for the Japanese face at once; any other has it after its first view.
if (i18n.language.startsWith('ja')) void japaneseFaces();
afterFirstView(
  () => japaneseFaces(),
  () => import('./settings/register'),
  // The built-in actions are in the library before the plug-ins' button meta is computed.
  async () => (await import('./buttonEditor/register')).installButtonEditor(),
  async () => {
    await secretsOpen;
    void (await import('./plugins/register')).startPluginHost(store);
  },
);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <I18nextProvider i18n={i18n}>
      <ShellContext.Provider value={store}>
        <SecretGateView gate={gate}>
          <AppRoot />
        </SecretGateView>
      </ShellContext.Provider>
      {/* Below the window's own title bar, so that no toast hides its buttons. */}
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
    </I18nextProvider>
  </StrictMode>,
);
