// Name lookup into the icon set: a set name, else a legacy snake name; unknown names give nothing.
// The glyphs of the UI's own chrome and of the preset buttons are in the main script; the whole set
// is a chunk loaded when a name outside them is first looked up or the names are listed, so that a
// page that needs none of it never parses every glyph.
import { useSyncExternalStore } from 'react';
import { createListeners } from '../lib/listeners';
import type { Icon } from '@phosphor-icons/react';
import { CaretRightIcon } from '@phosphor-icons/react/dist/csr/CaretRight';
import { CaretLeftIcon } from '@phosphor-icons/react/dist/csr/CaretLeft';
import { CaretUpDownIcon } from '@phosphor-icons/react/dist/csr/CaretUpDown';
import { PlusIcon } from '@phosphor-icons/react/dist/csr/Plus';
import { MinusIcon } from '@phosphor-icons/react/dist/csr/Minus';
import { XIcon } from '@phosphor-icons/react/dist/csr/X';
import { GearSixIcon } from '@phosphor-icons/react/dist/csr/GearSix';
import { QuestionIcon } from '@phosphor-icons/react/dist/csr/Question';
import { DeviceMobileCameraIcon } from '@phosphor-icons/react/dist/csr/DeviceMobileCamera';
import { DotsSixVerticalIcon } from '@phosphor-icons/react/dist/csr/DotsSixVertical';
import { DotsThreeIcon } from '@phosphor-icons/react/dist/csr/DotsThree';
import { CommandIcon } from '@phosphor-icons/react/dist/csr/Command';
import { BackspaceIcon } from '@phosphor-icons/react/dist/csr/Backspace';
import { TextTIcon } from '@phosphor-icons/react/dist/csr/TextT';
import { ImageSquareIcon } from '@phosphor-icons/react/dist/csr/ImageSquare';
import { ArrowsClockwiseIcon } from '@phosphor-icons/react/dist/csr/ArrowsClockwise';
import { CheckIcon } from '@phosphor-icons/react/dist/csr/Check';
import { CopyIcon } from '@phosphor-icons/react/dist/csr/Copy';
import { LinkBreakIcon } from '@phosphor-icons/react/dist/csr/LinkBreak';
import { CheckCircleIcon } from '@phosphor-icons/react/dist/csr/CheckCircle';
import { XCircleIcon } from '@phosphor-icons/react/dist/csr/XCircle';
import { WarningIcon } from '@phosphor-icons/react/dist/csr/Warning';
import { InfoIcon } from '@phosphor-icons/react/dist/csr/Info';
import { CircleNotchIcon } from '@phosphor-icons/react/dist/csr/CircleNotch';
import { PlayIcon } from '@phosphor-icons/react/dist/csr/Play';
import { PlayPauseIcon } from '@phosphor-icons/react/dist/csr/PlayPause';
import { SkipBackIcon } from '@phosphor-icons/react/dist/csr/SkipBack';
import { SkipForwardIcon } from '@phosphor-icons/react/dist/csr/SkipForward';
import { FolderOpenIcon } from '@phosphor-icons/react/dist/csr/FolderOpen';
import { FolderSimpleIcon } from '@phosphor-icons/react/dist/csr/FolderSimple';
import { FileIcon } from '@phosphor-icons/react/dist/csr/File';
import { SpeakerHighIcon } from '@phosphor-icons/react/dist/csr/SpeakerHigh';
import { SpeakerLowIcon } from '@phosphor-icons/react/dist/csr/SpeakerLow';
import { SpeakerXIcon } from '@phosphor-icons/react/dist/csr/SpeakerX';
import { SunIcon } from '@phosphor-icons/react/dist/csr/Sun';
import { SunDimIcon } from '@phosphor-icons/react/dist/csr/SunDim';
import { NotepadIcon } from '@phosphor-icons/react/dist/csr/Notepad';
import { SquaresFourIcon } from '@phosphor-icons/react/dist/csr/SquaresFour';
import { LinkIcon } from '@phosphor-icons/react/dist/csr/Link';
import { StackIcon } from '@phosphor-icons/react/dist/csr/Stack';
import { legacyIconNames } from './iconString';

const core: Record<string, Icon> = {
  CaretRight: CaretRightIcon,
  CaretLeft: CaretLeftIcon,
  CaretUpDown: CaretUpDownIcon,
  Plus: PlusIcon,
  Minus: MinusIcon,
  X: XIcon,
  GearSix: GearSixIcon,
  Question: QuestionIcon,
  DeviceMobileCamera: DeviceMobileCameraIcon,
  DotsSixVertical: DotsSixVerticalIcon,
  DotsThree: DotsThreeIcon,
  Command: CommandIcon,
  Backspace: BackspaceIcon,
  TextT: TextTIcon,
  ImageSquare: ImageSquareIcon,
  ArrowsClockwise: ArrowsClockwiseIcon,
  Check: CheckIcon,
  Copy: CopyIcon,
  LinkBreak: LinkBreakIcon,
  CheckCircle: CheckCircleIcon,
  XCircle: XCircleIcon,
  Warning: WarningIcon,
  Info: InfoIcon,
  CircleNotch: CircleNotchIcon,
  Play: PlayIcon,
  PlayPause: PlayPauseIcon,
  SkipBack: SkipBackIcon,
  SkipForward: SkipForwardIcon,
  FolderOpen: FolderOpenIcon,
  FolderSimple: FolderSimpleIcon,
  File: FileIcon,
  SpeakerHigh: SpeakerHighIcon,
  SpeakerLow: SpeakerLowIcon,
  SpeakerX: SpeakerXIcon,
  Sun: SunIcon,
  SunDim: SunDimIcon,
  Notepad: NotepadIcon,
  SquaresFour: SquaresFourIcon,
  Link: LinkIcon,
  Stack: StackIcon,
};

let full: Record<string, unknown> | null = null;
let loading: Promise<void> | null = null;
const arrived = createListeners();

function isIcon(v: unknown): v is Icon {
  return typeof v === 'object' && v !== null && '$$typeof' in (v as object);
}

export function loadAllGlyphs(): Promise<void> {
  loading ??= import('@phosphor-icons/react').then((m) => {
    full = m as unknown as Record<string, unknown>;
    allNames = null;
    arrived.notify();
  });
  return loading;
}

export function allGlyphsLoaded(): boolean {
  return full !== null;
}

// Re-renders the caller once the whole set has arrived.
export function useGlyphSet(): boolean {
  return useSyncExternalStore(arrived.subscribe, allGlyphsLoaded, allGlyphsLoaded);
}

export function lookupGlyph(name: string): Icon | null {
  if (!/^[A-Za-z][A-Za-z0-9_]*$/.test(name)) return null;
  const mapped = legacyIconNames[name] ?? name;
  const hit = core[mapped] ?? full?.[`${mapped}Icon`];
  // Drawn once the set has arrived: the callers re-render through useGlyphSet.
  if (!hit && !full) void loadAllGlyphs();
  return isIcon(hit) ? hit : null;
}

let allNames: string[] | null = null;

// Every glyph name of the set, for pickers (empty until the set has loaded, which this starts).
export function glyphNames(): string[] {
  if (!full) {
    void loadAllGlyphs();
    return [];
  }
  if (!allNames) {
    const table = full;
    allNames = Object.keys(table)
      .filter((k) => k.endsWith('Icon') && k !== 'Icon' && isIcon(table[k]))
      .map((k) => k.slice(0, -4));
  }
  return allNames;
}
