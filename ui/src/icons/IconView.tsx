// Draws an icon string in a size-by-size box.
import { useEffect, useState } from 'react';
import { Glyph } from './Glyph';
import { parseIconString, resolveIconColor, type GlyphWeight } from './iconString';
import { rasterAssets, vectorAssets } from './brandAssets';
import { appIconCache } from './appIconCache';
import { useEffectiveTheme } from '../theme/useTheme';

export function useAppIcon(path: string | null): string | undefined {
  const [url, setUrl] = useState<string | undefined>(() => (path ? appIconCache.peek(path) : undefined));
  useEffect(() => {
    if (!path) return;
    let live = true;
    const hit = appIconCache.peek(path);
    if (hit) {
      setUrl(hit);
      return;
    }
    setUrl(undefined);
    appIconCache.get(path).then(
      (u) => live && setUrl(u),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [path]);
  return url;
}

const contain: React.CSSProperties = { objectFit: 'contain', display: 'block' };

function AppIcon({ path, size }: { path: string; size: number }) {
  const url = useAppIcon(path);
  const box = size + 2;
  return url ? (
    <img src={url} width={box} height={box} style={contain} alt="" draggable={false} />
  ) : (
    <span style={{ display: 'inline-block', width: box, height: box }} />
  );
}

function ImageIcon({ url, size, radius }: { url: string; size: number; radius?: number }) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [url]);
  if (failed) return <span style={{ display: 'inline-block', width: size, height: size }} />;
  return (
    <img
      src={url}
      width={size}
      height={size}
      style={{ ...contain, borderRadius: radius }}
      alt=""
      draggable={false}
      onError={() => setFailed(true)}
    />
  );
}

export type IconViewProps = {
  icon: string | null | undefined;
  size: number;
  weight?: GlyphWeight;
  imageRadius?: number;
};

export function IconView({ icon, size, weight, imageRadius }: IconViewProps) {
  const theme = useEffectiveTheme();
  const spec = parseIconString(icon);
  switch (spec.kind) {
    case 'none':
      return null;
    case 'shortcut':
      return <ImageIcon url={rasterAssets.shortcuts} size={size} />;
    case 'asset': {
      const raster = rasterAssets[spec.key];
      if (raster) return <ImageIcon url={raster} size={size} />;
      const vector = vectorAssets[spec.key];
      if (!vector) return null;
      const color = (vector.tinted && spec.color && resolveIconColor(spec.color, theme)) || 'currentColor';
      return vector.draw({ size, color });
    }
    case 'app':
      return <AppIcon path={spec.path} size={size} />;
    case 'glyph':
      return <Glyph name={spec.name} size={size} weight={weight} color={resolveIconColor(spec.color, theme)} />;
    case 'image':
      return <ImageIcon url={spec.url} size={size + 2} radius={imageRadius} />;
  }
}
