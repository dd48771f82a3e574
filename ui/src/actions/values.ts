// Value rules of the built-in actions: the web address test, path segments, the file-type icon and
// the media sub-actions.
export function addressUrl(value: string): URL | null {
  const v = value.trim();
  if (v === '') return null;
  const withScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(v) ? v : `https://${v}`;
  try {
    return new URL(withScheme);
  } catch {
    return null;
  }
}
export function isAddress(value: string): boolean {
  return addressUrl(value) !== null;
}
export function bareHost(url: URL): string {
  return url.hostname.replace(/^www\./i, '');
}

export function lastSegment(path: string): string {
  const parts = path.replace(/[\\/]+$/, '').split(/[\\/]/);
  return parts[parts.length - 1] ?? '';
}
export function asFolderPath(path: string): string {
  return endsAsFolder(path) ? path : `${path}/`;
}
export function endsAsFolder(path: string): boolean {
  return /[\\/]$/.test(path.trim());
}
export function extensionOf(path: string): string | null {
  const seg = lastSegment(path);
  const dot = seg.lastIndexOf('.');
  return dot > 0 ? seg.slice(dot + 1).toLowerCase() : null;
}

const fileIconTable: Array<[string, string]> = [
  ['FilePdf', 'pdf'],
  ['FileDoc', 'doc docx'],
  ['FileText', 'txt rtf'],
  ['FileXls', 'xls xlsx'],
  ['FileCsv', 'csv'],
  ['FilePpt', 'ppt pptx'],
  ['FileJs', 'js mjs cjs'],
  ['FileJsx', 'jsx'],
  ['FileTs', 'ts mts cts'],
  ['FileTsx', 'tsx'],
  ['FilePy', 'py'],
  ['FileRs', 'rs'],
  ['FileC', 'c h'],
  ['FileCpp', 'cpp cxx cc hpp'],
  ['FileCSharp', 'cs'],
  ['FileCss', 'css scss less'],
  ['FileHtml', 'html htm'],
  ['FileSql', 'sql'],
  ['FileMd', 'md mdx'],
  ['FileVue', 'vue'],
  ['FilePng', 'png'],
  ['FileJpg', 'jpg jpeg'],
  ['FileSvg', 'svg'],
  ['FileImage', 'gif webp bmp tiff ico'],
  ['FileAudio', 'mp3 wav flac aac ogg m4a wma'],
  ['FileVideo', 'mp4 avi mov mkv webm wmv flv'],
  ['FileZip', 'zip'],
  ['FileArchive', 'tar gz rar 7z bz2 xz'],
  [
    'FileCode',
    'json yaml yml xml toml ini cfg conf sh bash zsh bat ps1 rb go java kt swift dart r lua php pl scala zig ex exs erl hs ml',
  ],
];
const fileIcons = new Map<string, string>();
for (const [icon, exts] of fileIconTable) for (const e of exts.split(' ')) fileIcons.set(e, icon);

export function fileIconName(path: string): string {
  const ext = extensionOf(path);
  return (ext !== null && fileIcons.get(ext)) || 'File';
}

export type MediaSub = { value: string; label: string; icon: string };
export type MediaEntry = { id: string; label: string; icon: string; order: number; subs: MediaSub[]; fallback: string };

const sub = (value: string, key: string, icon: string): MediaSub => ({
  value,
  label: `actions.media.${key}.label`,
  icon,
});
export const MEDIA_ENTRIES: MediaEntry[] = [
  {
    id: 'media:playback',
    label: 'actions.media.playback.label',
    icon: 'PlayPause',
    order: 50,
    fallback: 'play',
    subs: [sub('prev', 'prev', 'SkipBack'), sub('play', 'play', 'PlayPause'), sub('next', 'next', 'SkipForward')],
  },
  {
    id: 'media:audio',
    label: 'actions.media.audio.label',
    icon: 'SpeakerHigh',
    order: 51,
    fallback: 'volume_up',
    subs: [
      sub('volume_down', 'volumeDown', 'SpeakerLow'),
      sub('mute', 'mute', 'SpeakerX'),
      sub('volume_up', 'volumeUp', 'SpeakerHigh'),
    ],
  },
  {
    id: 'media:brightness',
    label: 'actions.media.brightness.label',
    icon: 'Sun',
    order: 52,
    fallback: 'brightness_up',
    subs: [sub('brightness_down', 'brightnessDown', 'SunDim'), sub('brightness_up', 'brightnessUp', 'Sun')],
  },
];
export function mediaSubOf(entry: MediaEntry, value: string): MediaSub {
  const v = value.trim();
  return entry.subs.find((s) => s.value === v) ?? entry.subs.find((s) => s.value === entry.fallback)!;
}
