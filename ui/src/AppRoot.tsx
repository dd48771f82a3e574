// The application's root: picks the view that fills the window and mounts the dialogs. Each view
// is a script chunk of its own, loaded once the shell knows which one to show; the dialogs come
// from their slots, filled after the first view has shown.
import { lazy, Suspense, useEffect, type ReactNode } from 'react';
import * as Dialog from '@radix-ui/react-dialog';
import { useTranslation } from 'react-i18next';
import { PinDialog } from './pairing/PinDialog';
import { fontFaces } from './styles/fontFaces';
import { firstViewShown } from './shell/deferred';
import { networkWarning } from './shell/links';
import { currentView } from './shell/store';
import { useShell, useShellStore } from './shell/useShell';
import { dialogFor, useDialogSlots, type DialogSlot } from './shell/dialogSlots';

const MainWindow = lazy(async () => ({ default: (await withFonts(import('./editor/MainWindow'))).MainWindow }));
const PairingScreen = lazy(async () => ({
  default: (await withFonts(import('./pairing/PairingScreen'))).PairingScreen,
}));

async function withFonts<T>(view: Promise<T>): Promise<T> {
  const [m] = await Promise.all([view, fontFaces()]);
  return m;
}

function Slot({ name }: { name: DialogSlot }) {
  useDialogSlots();
  const C = dialogFor(name);
  return C ? (
    <Suspense fallback={null}>
      <C />
    </Suspense>
  ) : null;
}

// Tells the shell that a view is on screen: its effect runs once the view's chunk has arrived and
// the view has been committed.
function Shown() {
  useEffect(() => firstViewShown(), []);
  return null;
}

function View({ children }: { children: ReactNode }) {
  return (
    <Suspense fallback={null}>
      {children}
      <Shown />
    </Suspense>
  );
}

function PairingModal() {
  const s = useShell();
  const store = useShellStore();
  // A lasting network warning sits at the top: the dialog moves down clear of it.
  const warned = networkWarning(s.server) !== null;
  return (
    <Dialog.Root open={s.pairingModalOpen} onOpenChange={(open) => !open && store.closePairingModal()}>
      <Dialog.Portal>
        <Dialog.Overlay className="backdrop" />
        <Dialog.Content
          className={`modal pairing-dialog${warned ? ' is-warned' : ''}`}
          style={{ width: 360, height: 460 }}
          aria-describedby={undefined}
        >
          <Dialog.Title className="sr-only">Vorpane</Dialog.Title>
          <Suspense fallback={null}>
            <PairingScreen modal />
          </Suspense>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

// The plug-in approval is asked on whichever view shows, and stays put when the view changes.
export function AppRoot() {
  return (
    <>
      <CurrentView />
      <Slot name="pluginApproval" />
    </>
  );
}

function CurrentView() {
  const s = useShell();
  useTranslation();
  const view = currentView(s);
  // Until the first accessibility answer nothing shows; from then on the update card is in every view.
  if (view === 'empty')
    return (
      <div className="empty-view" data-view="empty">
        {s.accessibilityGranted !== null && <Slot name="updateCard" />}
      </div>
    );
  if (view === 'pairing')
    return (
      <div className="view" data-view="pairing">
        <View>
          <PairingScreen modal={false} />
        </View>
        <PinDialog />
        <Slot name="admin" />
        <Slot name="updateCard" />
      </div>
    );
  return (
    <div className="view" data-view="editor">
      <View>
        <MainWindow />
      </View>
      <Slot name="claudeLogin" />
      <Slot name="actionPicker" />
      {s.settingsOpen && <Slot name="settings" />}
      <PairingModal />
      <PinDialog />
      <Slot name="admin" />
      <Slot name="updateCard" />
    </div>
  );
}
