// The application's root: picks the view that fills the window and mounts the dialogs.
import * as Dialog from '@radix-ui/react-dialog';
import { useTranslation } from 'react-i18next';
import { MainWindow } from '../editor/MainWindow';
import { PairingScreen } from '../pairing/PairingScreen';
import { PinDialog } from '../pairing/PinDialog';
import { networkWarning } from './links';
import { currentView } from './store';
import { useShell, useShellStore } from './useShell';
import { dialogFor, type DialogSlot } from './dialogSlots';

function Slot({ name }: { name: DialogSlot }) {
  const C = dialogFor(name);
  return C ? <C /> : null;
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
        <Dialog.Content className={`modal pairing-dialog${warned ? ' is-warned' : ''}`} style={{ width: 360, height: 460 }} aria-describedby={undefined}>
          <Dialog.Title className="sr-only">Vorpane</Dialog.Title>
          <PairingScreen modal />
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
        <PairingScreen modal={false} />
        <PinDialog />
        <Slot name="admin" />
        <Slot name="updateCard" />
      </div>
    );
  return (
    <div className="view" data-view="editor">
      <MainWindow />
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
