// The demo layout of the admin panel: a 3 by 4 grid whose first page holds nine sample buttons.
import { emit, invoke } from '../lib/bridge';
import type { ButtonDef, Page } from '../lib/types';

type Demo = [label: string, icon: string, actionType: string, actionValue: string];

const DEMO: Demo[] = [
  ['재생', 'phosphor:PlayPause', 'media', 'play'],
  ['음량 키우기', 'phosphor:SpeakerHigh', 'media', 'volume_up'],
  ['음소거', 'phosphor:SpeakerX', 'media', 'mute'],
  ['다음 곡', 'phosphor:SkipForward', 'media', 'next'],
  ['GIMP', 'phosphor:SquaresFour', 'launch', '/usr/bin/gimp'],
  ['Gmail', 'phosphor:EnvelopeSimple', 'url', 'https://mail.google.com'],
  ['다운로드', 'phosphor:Folder', 'openFolder', '~/Downloads'],
  ['이메일', 'phosphor:At', 'text', 'hello@vorpane.app'],
  ['회의 모드', 'shortcut:#A78BFA', 'shortcut', '회의 모드'],
];

export function demoButtons(pageId: string): ButtonDef[] {
  return DEMO.map(([label, icon, actionType, actionValue], i) => ({
    id: `demo-${i}`,
    pageId,
    position: i,
    label,
    icon,
    actionType,
    actionValue,
    showLabel: true,
  }));
}

// Grid first, so that the pages listed are those of the 3 by 4 layout; then every button of that
// layout is removed and the demo set stored on its first page.
export async function layDemoGrid(): Promise<void> {
  await invoke('set_grid_size', { cols: 3, rows: 4 });
  const pages = await invoke<Page[]>('list_pages');
  const first = [...pages].sort((a, b) => a.position - b.position)[0];
  if (!first) return;
  for (const b of await invoke<ButtonDef[]>('list_buttons')) await invoke('delete_button', { id: b.id });
  for (const button of demoButtons(first.id)) await invoke('upsert_button', { button });
  await emit('buttons-changed');
}

// The sign-in address: non-blank, non-@ characters, one @, then a domain with a dot.
export function isClaudeEmail(text: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(text.trim());
}

// Everything goes: the page's own storage, then the back end's data (wiped at the next start),
// then the process restarts into a new page.
export async function fullReset(storage: Storage | null = safeStorage()): Promise<void> {
  try {
    storage?.clear();
  } catch {
    // storage unavailable: nothing stored to clear
  }
  await invoke('factory_reset');
  await invoke('plugin:process|restart');
}

function safeStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}
