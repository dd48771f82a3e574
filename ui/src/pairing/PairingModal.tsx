// The pairing view as a dialog over the editor (its devices menu, the tray's "Pair a phone").
import { useRef } from 'react';
import * as Dialog from '@radix-ui/react-dialog';
import { focusReturn } from '../shell/focusReturn';
import { networkWarning } from '../shell/links';
import { useShell, useShellStore } from '../shell/useShell';
import { PairingScreen } from './PairingScreen';

export function PairingModal() {
  const s = useShell();
  const store = useShellStore();
  const opener = useRef<HTMLElement | null>(null);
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
          {...focusReturn(opener)}
        >
          <Dialog.Title className="sr-only">Vorpane</Dialog.Title>
          <PairingScreen modal />
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
