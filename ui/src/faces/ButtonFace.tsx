// A button's face in a grid cell: icon, label, category text, countdown labels and the warning badge.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { ButtonDef } from '../lib/types';
import { Glyph } from '../icons/Glyph';
import { IconView } from '../icons/IconView';
import { parseIconString, resolveIconColor } from '../icons/iconString';
import { rasterAssets } from '../icons/brandAssets';
import { useEffectiveTheme } from '../theme/useTheme';
import { visiblePoll } from '../shell/visibility';
import {
  chooseFaceLayout,
  faceConstants,
  formatRemaining,
  labelSize,
  parseRemainingTime,
  warningBadge,
  type FaceTier,
} from './faceLayout';

const lineClamp = (lines: number): React.CSSProperties => ({
  display: '-webkit-box',
  WebkitLineClamp: lines,
  WebkitBoxOrient: 'vertical',
  overflow: 'hidden',
  wordBreak: 'keep-all',
  overflowWrap: 'normal',
});

// Each word in a box of its own: a word wider than the face ends in an ellipsis instead of being cut
// at the edge, and the text still breaks only between words.
const wordStyle: React.CSSProperties = {
  display: 'inline-block',
  maxWidth: '100%',
  overflow: 'hidden',
  textOverflow: 'ellipsis',
  whiteSpace: 'nowrap',
  verticalAlign: 'top',
};
export function ClampedText({ text, lines, style }: { text: string; lines: number; style: React.CSSProperties }) {
  const box = useRef<HTMLSpanElement>(null);
  const parts = text.split(/(\s+)/).filter((p) => p !== '');
  const words = parts.filter((p) => !/^\s+$/.test(p)).length;
  // Words that fit in the lines; when some are left out, the last shown one ends in an ellipsis.
  const [shown, setShown] = useState(words);
  useLayoutEffect(() => setShown(words), [text, lines, style.fontSize]);
  useLayoutEffect(() => {
    const el = box.current;
    // Measured against the lines' own height (1.25 times the text size), not the box the face gives it.
    const size = typeof style.fontSize === 'number' ? style.fontSize : 14;
    if (lines > 1 && el && shown > 1 && el.scrollHeight > lines * size * 1.25 + size * 0.4) setShown(shown - 1);
  });
  if (lines === 1) {
    return (
      <span style={{ ...style, display: 'block', overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
        {text}
      </span>
    );
  }
  let n = 0;
  const out: React.ReactNode[] = [];
  for (const [i, part] of parts.entries()) {
    if (/^\s+$/.test(part)) {
      if (n < shown) out.push(part);
      continue;
    }
    if (++n > shown) break;
    const last = n === shown && shown < words;
    out.push(
      <span key={i} className="face-word" style={wordStyle}>
        {last ? `${part}…` : part}
      </span>,
    );
  }
  return (
    <span ref={box} style={{ minWidth: 0, maxWidth: '100%', ...style, ...lineClamp(lines) }}>
      {out}
    </span>
  );
}

function textStyle(size: number, weight: number): React.CSSProperties {
  return { fontSize: size, lineHeight: 1.25, letterSpacing: `${-0.01 * size}px`, fontWeight: weight };
}

// The countdown restarts whenever the label is set again; its clock rests while the window is hidden.
export function CountdownLabel({
  label,
  style,
  lines = 2,
}: {
  label: string;
  style: React.CSSProperties;
  lines?: number;
}) {
  const total = parseRemainingTime(label);
  const [start, setStart] = useState(() => Date.now());
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setStart(Date.now());
    setNow(Date.now());
    if (total === null) return;
    return visiblePoll(() => setNow(Date.now()), 1000);
  }, [label, total]);
  if (total === null) return <ClampedText text={label} lines={lines} style={style} />;
  const left = total - Math.floor((now - start) / 1000);
  return <span style={{ ...style, ...lineClamp(1) }}>{formatRemaining(left)}</span>;
}

function FaceIcon({ icon, size, imageLike }: { icon: string; size: number; imageLike: boolean }) {
  const theme = useEffectiveTheme();
  const spec = parseIconString(icon);
  if (spec.kind === 'shortcut')
    return (
      <img
        src={rasterAssets.shortcuts}
        width={size}
        height={size}
        alt=""
        style={{ objectFit: 'contain' }}
        draggable={false}
      />
    );
  if (spec.kind === 'glyph')
    return (
      <Glyph name={spec.name} size={size} color={resolveIconColor(spec.color, theme) ?? 'hsl(var(--foreground))'} />
    );
  if (spec.kind === 'asset') return <IconView icon={icon} size={size} />;
  if (spec.kind === 'app') return <IconView icon={icon} size={size} />;
  return (
    <img
      src={spec.kind === 'image' ? spec.url : ''}
      width={size}
      height={size}
      alt=""
      draggable={false}
      style={{ objectFit: 'contain', borderRadius: imageLike ? Math.round(size * 0.22) : undefined }}
    />
  );
}

export type ButtonFaceProps = {
  button: ButtonDef | null | undefined;
  cell: number;
  tier: FaceTier;
  textScale?: number;
  warning?: boolean;
  categoryLabel?: string | null;
  showLabels?: boolean;
};

// The grid's label toggle decides whether labels show; without one the button's own flag does.
export function ButtonFace({
  button,
  cell,
  tier,
  textScale = 1,
  warning = false,
  categoryLabel = null,
  showLabels,
}: ButtonFaceProps) {
  if (!button) return null;
  const b = showLabels === undefined ? button : { ...button, showLabel: showLabels };
  const layout = chooseFaceLayout(b, cell, tier, categoryLabel);
  const c = faceConstants[tier];
  const lsize = labelSize(tier, textScale);
  const fg = 'hsl(var(--foreground))';
  const muted = 'hsl(var(--muted-foreground))';
  let body: React.ReactNode = null;
  switch (layout.kind) {
    case 'empty':
      return null;
    case 'labelOnly':
      body = (
        <div
          style={{
            position: 'absolute',
            inset: 0,
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            padding: '0 4px',
            textAlign: 'center',
          }}
        >
          <ClampedText text={b.label} lines={2} style={{ ...textStyle(lsize, 600), color: fg }} />
        </div>
      );
      break;
    case 'imageFill':
      body = (
        <img
          src={parseIconString(b.icon).kind === 'asset' ? rasterAssets[(b.icon ?? '').slice(6)] : (b.icon ?? '')}
          alt={b.label}
          draggable={false}
          style={{ position: 'absolute', inset: 0, width: '100%', height: '100%', objectFit: 'cover' }}
        />
      );
      break;
    case 'labelled':
      body = (
        <div
          style={{
            position: 'absolute',
            inset: 0,
            padding: c.loose,
            display: 'flex',
            flexDirection: 'column',
            justifyContent: 'space-between',
          }}
        >
          <div>
            <FaceIcon icon={b.icon!} size={layout.iconSize} imageLike={layout.imageLike} />
          </div>
          <div style={{ display: 'flex', alignItems: 'flex-end', gap: c.tight }}>
            <CountdownLabel
              label={b.label}
              style={{ ...textStyle(lsize, 600), color: fg, flex: 1, textAlign: 'left' }}
            />
            <span
              style={{
                color: muted,
                opacity: 0.8,
                transform: `translateY(-${Math.round(lsize * 0.15)}px)`,
                display: 'flex',
              }}
            >
              <Glyph name="CaretRight" weight="bold" size={Math.round(c.caret * 1.2)} />
            </span>
          </div>
        </div>
      );
      break;
    case 'category': {
      const shift = layout.imageLike ? Math.round((layout.iconSize - Math.round(cell * c.iconLabelled)) / 3) : 0;
      body = (
        <div style={{ position: 'absolute', inset: 0, padding: c.loose, textAlign: 'left' }}>
          {tier === 'lg' && (
            <div style={{ ...textStyle(c.secondary, 500), ...lineClamp(1), color: muted }}>{layout.text}</div>
          )}
          {/* The two lines read as two words: the cell is named "category label". */}{' '}
          <div style={{ marginTop: Math.round(lsize * 0.1) }}>
            <CountdownLabel label={b.label} style={{ ...textStyle(lsize, 600), color: fg }} />
          </div>
          <div style={{ position: 'absolute', right: c.loose - shift, bottom: c.loose - shift }}>
            <FaceIcon icon={b.icon!} size={layout.iconSize} imageLike={layout.imageLike} />
          </div>
        </div>
      );
      break;
    }
    case 'inline':
      body = (
        <div
          style={{
            position: 'absolute',
            inset: 0,
            padding: `0 ${c.normal}px`,
            display: 'flex',
            gap: c.snug,
            alignItems: 'center',
            flexDirection: tier === 'lg' ? 'row' : 'column',
            justifyContent: tier === 'lg' ? 'flex-start' : 'center',
          }}
        >
          <FaceIcon icon={b.icon!} size={layout.iconSize} imageLike={false} />
          <CountdownLabel label={b.label} lines={1} style={{ ...textStyle(c.inline * textScale, 600), color: fg }} />
        </div>
      );
      break;
    case 'iconOnly':
      body = (
        <div
          style={{ position: 'absolute', inset: 0, display: 'flex', alignItems: 'center', justifyContent: 'center' }}
        >
          <FaceIcon icon={b.icon!} size={layout.iconSize} imageLike={layout.imageLike} />
        </div>
      );
      break;
  }
  const badge = warningBadge(cell);
  return (
    <div
      className="button-face"
      style={{ position: 'absolute', inset: 0, overflow: 'hidden', borderRadius: 'inherit' }}
      aria-label={b.label || undefined}
    >
      {body}
      {warning && (
        <span
          style={{
            position: 'absolute',
            top: badge.inset,
            right: badge.inset,
            color: 'hsl(var(--destructive))',
            display: 'flex',
          }}
        >
          <Glyph name="LinkBreak" weight="regular" size={badge.size} />
        </span>
      )}
    </div>
  );
}
