// The application's root: picks the view that fills the window and mounts the dialogs. Each view
// is a script chunk of its own, asked for as the page starts; the dialogs come from their slots,
// filled after the first view has shown.
import {
  Suspense,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  useSyncExternalStore,
  type ComponentType,
  type ReactNode,
} from 'react';
import * as Dialog from '@radix-ui/react-dialog';
import { useTranslation } from 'react-i18next';
import { PinDialog } from './pairing/PinDialog';
import { createListeners } from './lib/listeners';
import { fontFaces, japaneseFaces, latinFacesHold, showsJapanese } from './styles/fontFaces';
import { firstViewShown } from './shell/deferred';
import { focusReturn } from './shell/focusReturn';
import { networkWarning } from './shell/links';
import { currentView } from './shell/store';
import { useShell, useShellStore } from './shell/useShell';
import { dialogFor, useDialogSlots, type DialogSlot } from './shell/dialogSlots';

// A view's chunk renders as soon as it and the Latin face are in, with no Suspense boundary:
// React holds a boundary's content back until 300 ms after its fallback showed.
function viewChunk<P extends object>(load: () => Promise<ComponentType<P>>) {
  let view: ComponentType<P> | null = null;
  let loading: Promise<void> | null = null;
  const arrived = createListeners();
  const start = () =>
    (loading ??= Promise.all([load(), fontFaces()]).then(
      ([v]) => {
        view = v;
        arrived.notify();
      },
      (e) => console.error('[start] a view failed to load:', e),
    ));
  return {
    start,
    use(): ComponentType<P> | null {
      useSyncExternalStore(arrived.subscribe, arrived.version, arrived.version);
      void start();
      return view;
    },
  };
}

const editorView = viewChunk(async () => (await import('./editor/MainWindow')).MainWindow);
const pairingView = viewChunk(async () => (await import('./pairing/PairingScreen')).PairingScreen);

// Both views load beside the shell's first commands: which one shows is known only from their answers.
export function startViews(): void {
  void pairingView.start();
  void editorView.start();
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

// Tells the shell that a view is on screen: its effect runs once the view has been committed.
function Shown() {
  useEffect(() => firstViewShown(), []);
  return null;
}

// The first view shows once the fonts its text asked for are in, so that no text is drawn in a
// stand-in font and redrawn a moment later: at once when they are (the Latin face is in before a
// view renders); else laying it out (hidden) starts their loading, and a view with Japanese text
// first declares the Japanese face and is laid out again.
let revealed = false;
function Revealed({ children }: { children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const [shown, setShown] = useState(revealed);
  useLayoutEffect(() => {
    if (shown) return;
    // Text whose faces are all in shows at once, before this frame is painted.
    const text = box.current?.textContent ?? '';
    if (!showsJapanese(text, document.documentElement.lang) && latinFacesHold(text)) {
      revealed = true;
      setShown(true);
      return;
    }
    const layOut = () => box.current?.getBoundingClientRect();
    layOut();
    let live = true;
    const faces = showsJapanese(box.current?.textContent ?? '', document.documentElement.lang)
      ? japaneseFaces().then(layOut)
      : Promise.resolve();
    void faces
      .then(() => document.fonts.ready)
      .then(() => {
        revealed = true;
        if (live) setShown(true);
      });
    return () => {
      live = false;
    };
  }, [shown]);
  return (
    <div ref={box} style={{ display: 'contents', visibility: shown ? undefined : 'hidden' }}>
      {children}
      {shown && <Shown />}
    </div>
  );
}

function PairingView() {
  const PairingScreen = pairingView.use();
  return PairingScreen ? (
    <Revealed>
      <PairingScreen modal={false} />
    </Revealed>
  ) : null;
}

// The editor shows once its pages are listed, so that its page count is drawn once, not slid in.
function EditorView() {
  const MainWindow = editorView.use();
  const { pagesLoaded } = useShell();
  return MainWindow && pagesLoaded ? (
    <Revealed>
      <MainWindow />
    </Revealed>
  ) : null;
}

function PairingModal() {
  const s = useShell();
  const PairingScreen = pairingView.use();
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
          {PairingScreen && <PairingScreen modal />}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

// The plug-in approval and the settings open on whichever view shows (the tray's "Settings…" and
// Ctrl+, reach the pairing view too), and stay put when the view changes.
export function AppRoot() {
  const s = useShell();
  return (
    <>
      <CurrentView />
      {s.settingsOpen && <Slot name="settings" />}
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
        <PairingView />
        <PinDialog />
        <Slot name="admin" />
        <Slot name="updateCard" />
      </div>
    );
  return (
    <div className="view" data-view="editor">
      <EditorView />
      <Slot name="claudeLogin" />
      <Slot name="actionPicker" />
      <PairingModal />
      <PinDialog />
      <Slot name="admin" />
      <Slot name="updateCard" />
    </div>
  );
}
