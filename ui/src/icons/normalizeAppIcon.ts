// Application icons arrive in every shape; they are trimmed to their content and redrawn in a
// rounded square so that every app looks alike on the faces. Never fails: falls back to the input.

export type Rgba = { r: number; g: number; b: number; a: number };
export type TrimBox = { x: number; y: number; w: number; h: number };

const ALPHA_EMPTY = 8;
const TOLERANCE = 12;

function pixel(data: ArrayLike<number>, width: number, x: number, y: number): Rgba {
  const i = (y * width + x) * 4;
  return { r: data[i], g: data[i + 1], b: data[i + 2], a: data[i + 3] };
}

function near(a: Rgba, b: Rgba): boolean {
  return (
    Math.abs(a.r - b.r) <= TOLERANCE &&
    Math.abs(a.g - b.g) <= TOLERANCE &&
    Math.abs(a.b - b.b) <= TOLERANCE &&
    Math.abs(a.a - b.a) <= TOLERANCE
  );
}

// The background is the corners' shared colour, unless all four are transparent or they differ.
export function backgroundOf(data: ArrayLike<number>, width: number, height: number): Rgba | null {
  const corners = [
    pixel(data, width, 0, 0),
    pixel(data, width, width - 1, 0),
    pixel(data, width, 0, height - 1),
    pixel(data, width, width - 1, height - 1),
  ];
  if (corners.every((c) => c.a <= ALPHA_EMPTY)) return null;
  return corners.every((c) => near(c, corners[0])) ? corners[0] : null;
}

// Bounding box of the content pixels; the whole image when none qualifies.
export function trimBox(data: ArrayLike<number>, width: number, height: number): TrimBox {
  const bg = backgroundOf(data, width, height);
  let minX = width,
    minY = height,
    maxX = -1,
    maxY = -1;
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const p = pixel(data, width, x, y);
      if (p.a <= ALPHA_EMPTY || (bg && near(p, bg))) continue;
      if (x < minX) minX = x;
      if (x > maxX) maxX = x;
      if (y < minY) minY = y;
      if (y > maxY) maxY = y;
    }
  if (maxX < 0) return { x: 0, y: 0, w: width, h: height };
  return { x: minX, y: minY, w: maxX - minX + 1, h: maxY - minY + 1 };
}

export function contentSquare(side: number): { offset: number; length: number; radius: number } {
  const length = Math.round(side * 0.82);
  return { offset: Math.round((side - length) / 2), length, radius: length * 0.22 };
}

function loadImage(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('image load failed'));
    img.src = url;
  });
}

export async function normalizeAppIcon(url: string): Promise<string> {
  try {
    const img = await loadImage(url);
    const w = img.naturalWidth,
      h = img.naturalHeight;
    if (!w || !h) return url;
    const side = Math.max(128, w, h);
    let box: TrimBox = { x: 0, y: 0, w, h };
    try {
      const probe = document.createElement('canvas');
      probe.width = w;
      probe.height = h;
      const pctx = probe.getContext('2d', { willReadFrequently: true });
      if (pctx) {
        pctx.drawImage(img, 0, 0);
        box = trimBox(pctx.getImageData(0, 0, w, h).data, w, h);
      }
    } catch {
      box = { x: 0, y: 0, w, h };
    }
    const canvas = document.createElement('canvas');
    canvas.width = side;
    canvas.height = side;
    const ctx = canvas.getContext('2d');
    if (!ctx) return url;
    const { offset, length, radius } = contentSquare(side);
    ctx.beginPath();
    ctx.roundRect(offset, offset, length, length, radius);
    ctx.clip();
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(img, box.x, box.y, box.w, box.h, offset, offset, length, length);
    return canvas.toDataURL('image/png');
  } catch {
    return url;
  }
}
