import {
  chooseFaceLayout,
  faceText,
  faceTier,
  fallbackCategoryKey,
  formatRemaining,
  parseRemainingTime,
  warningBadge,
} from '../../ui/src/faces/faceLayout';
import {
  glyphWeightFor,
  glyphWeights,
  isImageLikeIcon,
  legacyIconNames,
  parseIconString,
  resolveIconColor,
} from '../../ui/src/icons/iconString';
import { glyphNames, loadAllGlyphs, lookupGlyph } from '../../ui/src/icons/glyphs';
import { backgroundOf, contentSquare, trimBox } from '../../ui/src/icons/normalizeAppIcon';
import { createAppIconCache } from '../../ui/src/icons/appIconCache';
import type { ButtonDef } from '../../ui/src/lib/types';

const button = (over: Partial<ButtonDef>): ButtonDef => ({
  id: 'b',
  pageId: 'p',
  position: 0,
  label: 'Play',
  icon: 'phosphor:Play',
  actionType: 'media',
  actionValue: 'play',
  showLabel: true,
  ...over,
});

describe('icon strings', () => {
  it.each([
    ['phosphor:Play|blue', { kind: 'glyph', name: 'Play', color: 'blue' }],
    ['phosphor:Play', { kind: 'glyph', name: 'Play', color: null }],
    ['shortcut:#A78BFA', { kind: 'shortcut' }],
    ['asset:codex|red', { kind: 'asset', key: 'codex', color: 'red' }],
    ['app:/usr/share/applications/firefox.desktop', { kind: 'app', path: '/usr/share/applications/firefox.desktop' }],
    ['https://example.com/i.png', { kind: 'image', url: 'https://example.com/i.png' }],
    ['', { kind: 'none' }],
    [null, { kind: 'none' }],
  ])('%s', (icon, want) => expect(parseIconString(icon)).toEqual(want));

  it.each([
    ['blue', 'light', '#3679AE'],
    ['blue', 'dark', '#7DA8D0'],
    ['#FF0000', 'light', '#FF0000'],
    ['#FF0000', 'dark', '#FF0000'],
    [null, 'light', '#4A4944'],
    ['chartreuse', 'dark', null],
  ] as const)('colour %s in %s mode', (color, theme, want) => expect(resolveIconColor(color, theme)).toBe(want));

  it.each([
    ['asset:shortcuts', true],
    ['asset:music', true],
    ['asset:claude', false],
    ['asset:shortcuts|red', false],
    ['shortcut:#fff', false],
    ['phosphor:Play', false],
    ['data:image/svg+xml;base64,AAAA', false],
    ['data:image/png;base64,AAAA', true],
    ['https://example.com/favicon.ico', true],
    ['app:/x.desktop', true],
  ])('%s image-like: %s', (icon, want) => expect(isImageLikeIcon(icon)).toBe(want));

  // Before any other test here loads the set: a fresh copy of the modules, React among them.
  it('a glyph outside the UI set draws once the set that its first look-up loads has arrived', async () => {
    vi.resetModules();
    const { act, createElement } = await import('../../ui/node_modules/react');
    const { createRoot } = await import('../../ui/node_modules/react-dom/client');
    const { Glyph } = await import('../../ui/src/icons/Glyph');
    const glyphs = await import('../../ui/src/icons/glyphs');
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    const host = document.createElement('div');
    const root = createRoot(host);
    await act(async () =>
      root.render(
        createElement(
          'div',
          null,
          createElement(Glyph, { name: 'GearSix' }),
          createElement(Glyph, { name: 'Airplane' }),
        ),
      ),
    );
    expect(host.querySelectorAll('svg').length).toBe(1);
    // Nothing but the look-up asked for the set.
    // Waited for with no deadline of its own (vi.waitUntil would give up after its time-out).
    await act(async () => {
      while (!glyphs.allGlyphsLoaded()) await new Promise((r) => setTimeout(r, 20));
    });
    expect(host.querySelectorAll('svg').length).toBe(2);
    act(() => root.unmount());
  });

  it('the UI glyphs draw at once; the whole set arrives later', async () => {
    expect(lookupGlyph('GearSix')).not.toBeNull();
    expect(glyphNames()).toEqual([]);
    await loadAllGlyphs();
    expect(glyphNames().length).toBeGreaterThan(1000);
  });

  it('legacy names map to glyphs of the icon set', async () => {
    await loadAllGlyphs();
    expect(Object.values(legacyIconNames).filter((n) => !lookupGlyph(n))).toEqual([]);
    // The weight table also names glyphs that this icon set version lacks ("PenLine"): those draw nothing.
    expect(Object.keys(glyphWeights).filter((n) => !lookupGlyph(n))).toEqual(['PenLine']);
    expect(Object.keys(glyphWeights).length).toBe(61);
    expect(lookupGlyph('play_arrow')).toBe(lookupGlyph('Play'));
    expect(lookupGlyph('volume_off')).toBe(lookupGlyph('SpeakerX'));
    expect(lookupGlyph('NoSuchGlyph')).toBeNull();
    expect(glyphNames()).toContain('DeviceMobileCamera');
  });

  it.each([
    ['Command', undefined, 'bold'],
    ['CaretRight', undefined, 'regular'],
    ['FilePdf', undefined, 'regular'],
    ['Play', undefined, 'fill'],
    ['Play', 'thin', 'thin'],
  ] as const)('weight of %s asked %s', (name, asked, want) => expect(glyphWeightFor(name, asked)).toBe(want));
});

describe('face layout', () => {
  it.each([
    [1, 'lg'],
    [2, 'lg'],
    [3, 'md'],
    [8, 'md'],
  ] as const)('%d columns: tier %s', (cols, tier) => expect(faceTier(cols)).toBe(tier));

  it.each([
    ['no icon', button({ icon: null }), 140, 'lg', null, { kind: 'labelOnly' }],
    [
      'image action with an image',
      button({ actionType: 'image', icon: 'data:image/png;base64,AA' }),
      140,
      'lg',
      null,
      { kind: 'imageFill' },
    ],
    ['labelled glyph on a 3x4 grid', button({}), 110, 'md', null, { kind: 'labelled', iconSize: 31, imageLike: false }],
    [
      'icon-only glyph on a 2x3 grid',
      button({ showLabel: false }),
      140,
      'lg',
      null,
      { kind: 'iconOnly', iconSize: 50, imageLike: false },
    ],
    [
      'icon-only image',
      button({ showLabel: false, icon: 'https://x/y.png' }),
      140,
      'lg',
      null,
      { kind: 'iconOnly', iconSize: 78, imageLike: true },
    ],
    [
      'labelled with a category',
      button({}),
      140,
      'lg',
      'Media',
      { kind: 'category', iconSize: 34, imageLike: false, text: 'Media' },
    ],
    [
      'sub-label wins over the category',
      button({ subLabel: '5h' }),
      140,
      'lg',
      'Media',
      { kind: 'category', iconSize: 34, imageLike: false, text: '5h' },
    ],
    [
      'inline: sub-label, labels off',
      button({ showLabel: false, subLabel: 'x' }),
      110,
      'md',
      null,
      { kind: 'inline', iconSize: 26 },
    ],
    [
      'no inline for image icons',
      button({ showLabel: false, subLabel: 'x', icon: 'https://x/y.png' }),
      110,
      'md',
      null,
      { kind: 'iconOnly', iconSize: 66, imageLike: true },
    ],
    ['no button', null, 140, 'lg', null, { kind: 'empty' }],
  ] as const)('%s', (_what, b, cell, tier, cat, want) => expect(chooseFaceLayout(b, cell, tier, cat)).toEqual(want));

  // What a cell is named by: the text its face draws, in reading order.
  it.each([
    ['labelled', button({}), 'md', 'Media', 'Play'],
    ['category line on a large face', button({}), 'lg', 'Media', 'Media Play'],
    ['a sub-label on the category line', button({ subLabel: '5h' }), 'lg', 'Media', '5h Play'],
    ['inline', button({ showLabel: false, subLabel: 'x' }), 'md', null, 'Play'],
    ['icon only', button({ showLabel: false }), 'lg', null, ''],
    ['no icon', button({ icon: null, label: ' Play ' }), 'lg', null, 'Play'],
  ] as const)('names a face: %s', (_what, b, tier, cat, want) => expect(faceText(b, 110, tier, cat)).toBe(want));

  it.each([
    [140, { size: 17, inset: 8 }],
    [60, { size: 9, inset: 4 }],
    [40, { size: 9, inset: 3 }],
  ])('warning badge for %d', (cell, want) => expect(warningBadge(cell)).toEqual(want));
});

describe('countdown labels', () => {
  it.each([
    ['2d 5h', 2 * 86400 + 5 * 3600],
    ['1h 5m', 3900],
    ['45m', 2700],
    ['1h', null],
    ['5m left', null],
    ['Play', null],
  ])('%s parses to %s', (label, want) => expect(parseRemainingTime(label)).toBe(want));

  it.each([
    [3900 - 60, '1h 4m'],
    [2 * 86400 + 5 * 3600, '2d 5h'],
    [59 * 60 + 59, '59m'],
    [-10, '0m'],
    [3600, '1h 0m'],
  ])('%d seconds shows %s', (s, want) => expect(formatRemaining(s)).toBe(want));
});

describe('category fallback', () => {
  it.each([
    ['hotkey', 'actions.hotkey.label'],
    ['shell', 'actions.categories.system'],
    ['obs', 'actions.categories.broadcast'],
    ['com.vorpane.obs:scene', 'actions.categories.broadcast'],
    ['com.vorpane.discord:mute', 'actions.categories.discord'],
    ['com.example.other:run', null],
  ])('%s', (type, want) => expect(fallbackCategoryKey(type)).toBe(want));
});

describe('application icon normaliser', () => {
  // A 6x6 image: uniform white background with a 2x2 red block at (2,3).
  function image(bg: number[] | null) {
    const w = 6,
      h = 6,
      d = new Uint8ClampedArray(w * h * 4);
    for (let i = 0; i < w * h; i++) d.set(bg ?? [0, 0, 0, 0], i * 4);
    for (const [x, y] of [
      [2, 3],
      [3, 3],
      [2, 4],
      [3, 4],
    ])
      d.set([255, 0, 0, 255], (y * w + x) * 4);
    return { d, w, h };
  }

  it('trims a uniform background to the content', () => {
    const { d, w, h } = image([255, 255, 255, 255]);
    expect(backgroundOf(d, w, h)).toEqual({ r: 255, g: 255, b: 255, a: 255 });
    expect(trimBox(d, w, h)).toEqual({ x: 2, y: 3, w: 2, h: 2 });
  });

  it('trims transparent margins; a near-background pixel is not content', () => {
    const { d, w, h } = image(null);
    expect(backgroundOf(d, w, h)).toBeNull();
    expect(trimBox(d, w, h)).toEqual({ x: 2, y: 3, w: 2, h: 2 });
    const white = image([255, 255, 255, 255]);
    white.d.set([250, 245, 255, 255], (0 * 6 + 5) * 4 + 24);
    expect(trimBox(white.d, 6, 6)).toEqual({ x: 2, y: 3, w: 2, h: 2 });
  });

  it('uses the whole image when nothing qualifies', () => {
    const d = new Uint8ClampedArray(4 * 4 * 4);
    expect(trimBox(d, 4, 4)).toEqual({ x: 0, y: 0, w: 4, h: 4 });
  });

  it('draws into a rounded square of 82 percent', () => {
    expect(contentSquare(512)).toEqual({ offset: 46, length: 420, radius: 420 * 0.22 });
  });

  it('shares a pending fetch and does not keep a failure', async () => {
    let calls = 0;
    let fail = true;
    const cache = createAppIconCache(
      async () => {
        calls++;
        if (fail) throw 'extract failed';
        return 'data:image/png;base64,AA';
      },
      async (u) => `${u}#n`,
    );
    await expect(Promise.all([cache.get('/a'), cache.get('/a')])).rejects.toBe('extract failed');
    expect(calls).toBe(1);
    fail = false;
    expect(await cache.get('/a')).toBe('data:image/png;base64,AA#n');
    expect(cache.peek('/a')).toBe('data:image/png;base64,AA#n');
    await cache.get('/a');
    expect(calls).toBe(2);
  });
});
