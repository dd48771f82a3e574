// The icon button of the editor: a searchable set of glyphs, then a colour for the chosen one.
import { useState } from 'react';
import * as Popover from '@radix-ui/react-popover';
import { Glyph } from '../icons/Glyph';
import { IconView } from '../icons/IconView';
import { iconColorPalette, parseIconString, resolveIconColor } from '../icons/iconString';
import { useEffectiveTheme } from '../theme/useTheme';
import { t } from '../i18n';

export const ICON_NAMES = (
  'Play PlayPause Pause Stop SkipBack SkipForward Record MusicNote Headphones SpeakerHigh SpeakerLow SpeakerSlash ' +
  'SpeakerX Microphone MicrophoneSlash Broadcast VideoCamera Camera Image Desktop Monitor DeviceMobile Power WifiHigh ' +
  'Plug BatteryFull Lightning Gear Sliders Wrench MagicWand Palette PaintBrush Eye MagnifyingGlass Command SquaresFour ' +
  'Stack Cards Code Terminal Bug GitBranch Cloud Database Robot Browser Folder File FileText FilePdf FileImage FileCode ' +
  'Notepad ClipboardText Download Upload ArrowClockwise ArrowCounterClockwise ArrowSquareOut ArrowUp ArrowDown ' +
  'ArrowsLeftRight ChatCircle Envelope Phone PaperPlaneTilt Bell At Megaphone Question Globe Link Info Warning Star ' +
  'Heart Bookmark Flag Clock Calendar House MapPin AirplaneTilt Car Tag Lightbulb Sun SunDim PencilSimple Trash ' +
  'FloppyDisk Copy Scissors Lock Key Sparkle Check X Plus Minus User Users Coffee ShoppingCart'
).split(' ');

export function filterIconNames(search: string): string[] {
  const q = search.trim().toLowerCase();
  return ICON_NAMES.filter((n) => n.toLowerCase().includes(q));
}

// The palette entry highlighted for an icon: its own colour name, else "default".
export function currentColorName(icon: string | null): string {
  const spec = parseIconString(icon);
  if (spec.kind !== 'glyph' || !spec.color || spec.color.startsWith('#')) return 'default';
  return spec.color in iconColorPalette ? spec.color : 'default';
}

type Props = { icon: string | null; defaultIcon: string | null; onPick: (icon: string) => void; onReset: () => void };

export function IconPicker({ icon, defaultIcon, onPick, onReset }: Props) {
  const theme = useEffectiveTheme();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  const [choice, setChoice] = useState<string | null>(null);
  const close = (o: boolean) => {
    setOpen(o);
    if (!o) {
      setSearch('');
      setChoice(null);
    }
  };
  const names = filterIconNames(search);
  const currentName = parseIconString(icon).kind === 'glyph' ? (parseIconString(icon) as { name: string }).name : null;
  const highlighted = choice === currentName ? currentColorName(icon) : 'default';
  return (
    <Popover.Root open={open} onOpenChange={close}>
      <Popover.Trigger asChild>
        <button
          type="button"
          className="icon-pick-button"
          aria-label={t('buttonEditor.icon')}
          title={t('buttonEditor.icon')}
          style={{ width: 36, height: 36 }}
        >
          {icon ? <IconView icon={icon} size={22} /> : <Glyph name="Square" size={22} style={{ opacity: 0.3 }} />}
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          className="popover icon-picker"
          aria-label={t('buttonEditor.icon')}
          side="bottom"
          align="start"
          sideOffset={6}
          style={{ width: 300 }}
        >
          <input
            className="text-field"
            autoFocus
            value={search}
            placeholder={t('buttonEditor.iconSearchPlaceholder')}
            onChange={(e) => setSearch(e.target.value)}
          />
          <div className="icon-picker-scroll">
            {search.trim() === '' && defaultIcon && (
              <>
                <div className="picker-heading">{t('buttonEditor.iconGroups.default')}</div>
                <div className="icon-grid">
                  <button
                    type="button"
                    className="icon-cell"
                    title={t('buttonEditor.iconReset')}
                    onClick={() => {
                      onReset();
                      close(false);
                    }}
                  >
                    <IconView icon={defaultIcon} size={18} />
                  </button>
                </div>
              </>
            )}
            <div className="picker-heading">{t('buttonEditor.iconGroups.all')}</div>
            {names.length === 0 ? (
              <div className="muted">{t('buttonEditor.iconSearchNoResults')}</div>
            ) : (
              <div className="icon-grid">
                {names.map((n) => (
                  <Popover.Root key={n} open={choice === n} onOpenChange={(o) => setChoice(o ? n : null)}>
                    <Popover.Trigger asChild>
                      <button
                        type="button"
                        className={`icon-cell ${n === currentName ? 'is-active' : ''}`}
                        title={n}
                        data-icon={n}
                      >
                        <Glyph name={n} size={18} />
                      </button>
                    </Popover.Trigger>
                    <Popover.Portal>
                      <Popover.Content className="popover color-picker" side="top" sideOffset={4}>
                        <div className="color-grid">
                          {Object.keys(iconColorPalette).map((c) => (
                            <button
                              type="button"
                              key={c}
                              title={c}
                              data-color={c}
                              className={`icon-cell ${highlighted === c ? 'is-active' : ''}`}
                              onClick={() => {
                                onPick(`phosphor:${n}|${c}`);
                                close(false);
                              }}
                            >
                              <Glyph name={n} size={18} color={resolveIconColor(c, theme)} />
                            </button>
                          ))}
                        </div>
                      </Popover.Content>
                    </Popover.Portal>
                  </Popover.Root>
                ))}
              </div>
            )}
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
