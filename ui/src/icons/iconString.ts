// Icon strings: the text of a button's icon field and what each form means. Pure helpers, no drawing.
import type { EffectiveTheme } from '../theme/theme';

export type IconSpec =
  | { kind: 'none' }
  | { kind: 'glyph'; name: string; color: string | null }
  | { kind: 'shortcut' }
  | { kind: 'asset'; key: string; color: string | null }
  | { kind: 'app'; path: string }
  | { kind: 'image'; url: string };

function splitColor(rest: string): [string, string | null] {
  const bar = rest.indexOf('|');
  return bar < 0 ? [rest, null] : [rest.slice(0, bar), rest.slice(bar + 1)];
}

export function parseIconString(icon: string | null | undefined): IconSpec {
  if (!icon) return { kind: 'none' };
  if (icon.startsWith('phosphor:')) {
    const [name, color] = splitColor(icon.slice('phosphor:'.length));
    return { kind: 'glyph', name, color };
  }
  if (icon.startsWith('shortcut:')) return { kind: 'shortcut' };
  if (icon.startsWith('asset:')) {
    const [key, color] = splitColor(icon.slice('asset:'.length));
    return { kind: 'asset', key, color };
  }
  if (icon.startsWith('app:')) return { kind: 'app', path: icon.slice('app:'.length) };
  return { kind: 'image', url: icon };
}

export function glyphIconString(name: string, color?: string | null): string {
  return color ? `phosphor:${name}|${color}` : `phosphor:${name}`;
}

export const iconColorPalette: Record<string, Record<EffectiveTheme, string>> = {
  default: { light: '#4A4944', dark: '#D9D7D2' },
  gray: { light: '#75736E', dark: '#A8A7A3' },
  brown: { light: '#9D6B51', dark: '#C99880' },
  orange: { light: '#D27331', dark: '#D58A55' },
  yellow: { light: '#B58A36', dark: '#C8A864' },
  green: { light: '#4E8C6D', dark: '#76B898' },
  blue: { light: '#3679AE', dark: '#7DA8D0' },
  purple: { light: '#8B62B0', dark: '#B484D9' },
  pink: { light: '#BB5089', dark: '#D278A2' },
  red: { light: '#BC5347', dark: '#D87970' },
};

// A "#" colour passes unchanged, a palette name is looked up, none means "default"; anything else
// gives no colour (the surrounding text colour).
export function resolveIconColor(color: string | null | undefined, theme: EffectiveTheme): string | null {
  if (color === null || color === undefined || color === '') return iconColorPalette.default[theme];
  if (color.startsWith('#')) return color;
  const entry = iconColorPalette[color];
  return entry ? entry[theme] : null;
}

export const RASTER_ASSETS = ['shortcuts', 'finder', 'music'] as const;

// Raster assets, raster data URLs, web URLs and resolved application icons are drawn as images.
export function isImageLikeIcon(icon: string | null | undefined): boolean {
  if (!icon) return false;
  if (icon.startsWith('asset:')) return (RASTER_ASSETS as readonly string[]).includes(icon.slice('asset:'.length));
  if (icon.startsWith('shortcut:') || icon.startsWith('phosphor:')) return false;
  return !icon.startsWith('data:image/svg');
}

// Lower-case snake names stored by older buttons, mapped to the icon set's names.
export const legacyIconNames: Record<string, string> = {
  play_arrow: 'Play',
  pause: 'Pause',
  stop: 'Stop',
  skip_next: 'SkipForward',
  skip_previous: 'SkipBack',
  fast_forward: 'FastForward',
  fast_rewind: 'Rewind',
  replay: 'ArrowCounterClockwise',
  shuffle: 'Shuffle',
  repeat: 'Repeat',
  volume_up: 'SpeakerHigh',
  volume_down: 'SpeakerLow',
  volume_mute: 'SpeakerNone',
  volume_off: 'SpeakerX',
  mic: 'Microphone',
  mic_off: 'MicrophoneSlash',
  headphones: 'Headphones',
  headset: 'Headset',
  music_note: 'MusicNote',
  library_music: 'MusicNotes',
  radio: 'Radio',
  videocam: 'VideoCamera',
  videocam_off: 'VideoCameraSlash',
  movie: 'FilmStrip',
  photo_camera: 'Camera',
  image: 'Image',
  photo: 'Image',
  brightness_high: 'Sun',
  brightness_low: 'SunDim',
  light_mode: 'Sun',
  dark_mode: 'Moon',
  grid_view: 'SquaresFour',
  apps: 'SquaresFour',
  dashboard: 'SquaresFour',
  keyboard: 'Keyboard',
  keyboard_command_key: 'Command',
  command_key: 'Command',
  keyboard_return: 'ArrowElbowDownLeft',
  keyboard_tab: 'ArrowLineRight',
  space_bar: 'Square',
  backspace: 'Backspace',
  mouse: 'Mouse',
  layers: 'Stack',
  home: 'House',
  search: 'MagnifyingGlass',
  settings: 'GearSix',
  tune: 'Sliders',
  star: 'Star',
  favorite: 'Heart',
  bookmark: 'BookmarkSimple',
  flag: 'Flag',
  bolt: 'Lightning',
  flash_on: 'Lightning',
  power_settings_new: 'Power',
  power: 'Power',
  lock: 'Lock',
  lock_open: 'LockOpen',
  link: 'Link',
  language: 'Globe',
  public: 'Globe',
  open_in_new: 'ArrowSquareOut',
  launch: 'RocketLaunch',
  rocket_launch: 'RocketLaunch',
  folder: 'Folder',
  folder_open: 'FolderOpen',
  description: 'FileText',
  insert_drive_file: 'File',
  article: 'Article',
  content_copy: 'Copy',
  content_paste: 'Clipboard',
  content_cut: 'Scissors',
  edit: 'PencilSimple',
  delete: 'Trash',
  add: 'Plus',
  remove: 'Minus',
  close: 'X',
  check: 'Check',
  done: 'Check',
  refresh: 'ArrowsClockwise',
  sync: 'ArrowsClockwise',
  undo: 'ArrowUUpLeft',
  redo: 'ArrowUUpRight',
  save: 'FloppyDisk',
  download: 'DownloadSimple',
  upload: 'UploadSimple',
  share: 'ShareNetwork',
  send: 'PaperPlaneTilt',
  mail: 'EnvelopeSimple',
  email: 'EnvelopeSimple',
  chat: 'ChatCircle',
  forum: 'ChatsCircle',
  notifications: 'Bell',
  notifications_off: 'BellSlash',
  schedule: 'Clock',
  timer: 'Timer',
  alarm: 'Alarm',
  calendar_today: 'CalendarBlank',
  event: 'CalendarBlank',
  terminal: 'Terminal',
  code: 'Code',
  bug_report: 'Bug',
  computer: 'Desktop',
  desktop_windows: 'Desktop',
  laptop: 'Laptop',
  smartphone: 'DeviceMobile',
  phone_iphone: 'DeviceMobile',
  tablet: 'DeviceTablet',
  tv: 'Television',
  monitor: 'Monitor',
  wifi: 'WifiHigh',
  bluetooth: 'Bluetooth',
  cloud: 'Cloud',
  print: 'Printer',
  screenshot: 'Selection',
  crop: 'Crop',
  zoom_in: 'MagnifyingGlassPlus',
  zoom_out: 'MagnifyingGlassMinus',
  visibility: 'Eye',
  visibility_off: 'EyeSlash',
  cast: 'Screencast',
  live_tv: 'Broadcast',
  sensors: 'Broadcast',
  shopping_cart: 'ShoppingCart',
  person: 'User',
  group: 'Users',
  lightbulb: 'Lightbulb',
  sports_esports: 'GameController',
  coffee: 'Coffee',
  translate: 'Translate',
};

// Glyphs drawn bold or regular when the caller asks for no weight; the rest are drawn filled.
const FILE_TYPE_GLYPHS = [
  'FileArchive',
  'FileAudio',
  'FileC',
  'FileCSharp',
  'FileCloud',
  'FileCode',
  'FileCpp',
  'FileCss',
  'FileCsv',
  'FileDoc',
  'FileHtml',
  'FileImage',
  'FileIni',
  'FileJpg',
  'FileJs',
  'FileJsx',
  'FileLock',
  'FileMd',
  'FilePdf',
  'FilePng',
  'FilePpt',
  'FilePy',
  'FileRs',
  'FileSql',
  'FileSvg',
  'FileText',
  'FileTs',
  'FileTsx',
  'FileVideo',
  'FileVue',
  'FileXls',
  'FileZip',
].filter((n) => n !== 'FileLock');

export const glyphWeights: Record<string, 'bold' | 'regular'> = {
  ...Object.fromEntries(
    [
      'Command',
      'ArrowRight',
      'ArrowLeft',
      'ArrowUp',
      'ArrowDown',
      'CaretUp',
      'CaretDown',
      'CaretUpDown',
      'X',
      'Cpu',
      'Link',
      'ArrowsDownUp',
      'Monitor',
      'HardDrives',
      'Memory',
      'At',
      'EnvelopeSimple',
      'Check',
      'Plus',
      'Minus',
      'Trash',
      'Pencil',
      'Pen',
      'PenNib',
      'PenLine',
      'Desktop',
      'FloppyDisk',
      'Globe',
    ].map((n) => [n, 'bold' as const]),
  ),
  ...Object.fromEntries(['CaretRight', 'QrCode', ...FILE_TYPE_GLYPHS].map((n) => [n, 'regular' as const])),
};

export type GlyphWeight = 'thin' | 'light' | 'regular' | 'bold' | 'fill' | 'duotone';

export function glyphWeightFor(name: string, asked?: GlyphWeight): GlyphWeight {
  return asked ?? glyphWeights[name] ?? 'fill';
}
