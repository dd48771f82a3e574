// Built-in artwork named by "asset:" icon strings.
import shortcutsUrl from '../assets/shortcuts.svg';
import finderUrl from '../assets/finder.svg';
import musicUrl from '../assets/music.svg';

export const rasterAssets: Record<string, string> = { shortcuts: shortcutsUrl, finder: finderUrl, music: musicUrl };

type Vector = (props: { size: number; color: string }) => React.ReactElement;

const OFF_STROKE = '#EF4444';

function Slash({ off }: { off: boolean }) {
  return off ? <path d="M4 4 L20 20" stroke={OFF_STROKE} strokeWidth={2.2} strokeLinecap="round" /> : null;
}

function headphones(off: boolean): Vector {
  return ({ size, color }) => (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" aria-hidden>
      <path d="M4 14v-2a8 8 0 0 1 16 0v2" stroke={color} strokeWidth={2} strokeLinecap="round" />
      <rect x="3" y="13" width="5" height="8" rx="2" fill={color} />
      <rect x="16" y="13" width="5" height="8" rx="2" fill={color} />
      <Slash off={off} />
    </svg>
  );
}

function microphone(off: boolean): Vector {
  return ({ size, color }) => (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" aria-hidden>
      <rect x="9" y="3" width="6" height="11" rx="3" fill={color} />
      <path d="M6 11a6 6 0 0 0 12 0M12 17v4" stroke={color} strokeWidth={2} strokeLinecap="round" />
      <Slash off={off} />
    </svg>
  );
}

export const vectorAssets: Record<string, { draw: Vector; tinted: boolean }> = {
  claude: {
    tinted: false,
    draw: ({ size }) => (
      <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden>
        <g stroke="#D97757" strokeWidth={2.4} strokeLinecap="round">
          {[0, 30, 60, 90, 120, 150].map((a) => (
            <line key={a} x1="12" y1="3" x2="12" y2="21" transform={`rotate(${a} 12 12)`} />
          ))}
        </g>
      </svg>
    ),
  },
  codex: {
    tinted: true,
    draw: ({ size, color }) => (
      <svg width={size} height={size} viewBox="0 0 24 24" fill="none" aria-hidden>
        <path d="M12 2.5l8.2 4.75v9.5L12 21.5l-8.2-4.75v-9.5z" stroke={color} strokeWidth={1.8} />
        <path d="M8.5 10l2.5 2-2.5 2M12.5 14.5h3" stroke={color} strokeWidth={1.8} strokeLinecap="round" />
      </svg>
    ),
  },
  cursor: {
    tinted: true,
    draw: ({ size, color }) => (
      <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden>
        <path d="M12 2l9 5v10l-9 5-9-5V7z" fill={color} opacity={0.25} />
        <path d="M12 2l9 5-9 5-9-5zM12 12v10" fill="none" stroke={color} strokeWidth={1.6} />
      </svg>
    ),
  },
  'headphones-on': { tinted: true, draw: headphones(false) },
  'headphones-off': { tinted: true, draw: headphones(true) },
  'microphone-on': { tinted: true, draw: microphone(false) },
  'microphone-off': { tinted: true, draw: microphone(true) },
};
