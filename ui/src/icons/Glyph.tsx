import { lookupGlyph, useGlyphSet } from './glyphs';
import { glyphWeightFor, type GlyphWeight } from './iconString';

export type GlyphProps = {
  name: string;
  size?: number;
  color?: string | null;
  weight?: GlyphWeight;
  className?: string;
  style?: React.CSSProperties;
};

export function Glyph({ name, size = 24, color, weight, className, style }: GlyphProps) {
  useGlyphSet();
  const Icon = lookupGlyph(name);
  if (!Icon) return null;
  return (
    <Icon
      size={size}
      weight={glyphWeightFor(name, weight)}
      color={color ?? 'currentColor'}
      className={className}
      style={style}
      aria-hidden
    />
  );
}
