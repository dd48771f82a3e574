// Colour tokens of both themes (HSL triples; grid-dot carries an alpha). The style sheet is written
// from this table so that code and CSS cannot drift apart.
export const themeTokens = {
  light: {
    background: '0 0% 100%',
    foreground: '30 5% 13%',
    'foreground-90': '30 5% 16%',
    card: '30 20% 99%',
    'card-foreground': '30 5% 4%',
    popover: '30 20% 99%',
    'popover-foreground': '30 5% 4%',
    primary: '30 5% 8%',
    'primary-light': '30 8% 92%',
    'primary-medium': '30 5% 40%',
    'primary-dark': '30 5% 20%',
    'primary-foreground': '30 20% 99%',
    secondary: '30 10% 96%',
    'secondary-foreground': '30 5% 11%',
    muted: '40 3% 84%',
    'muted-foreground': '40 3% 40%',
    accent: '30 10% 96%',
    'accent-foreground': '30 5% 11%',
    destructive: '0 84.2% 60.2%',
    'destructive-secondary': '0 82% 96%',
    'destructive-foreground': '0 0% 98%',
    brand: '212 45% 44%',
    'brand-foreground': '0 0% 100%',
    border: '30 8% 91%',
    input: '30 8% 91%',
    ring: '30 5% 4%',
    'grid-dot': '40 3% 46% / 0.25',
  },
  dark: {
    background: '0 0% 12%',
    foreground: '0 0% 90%',
    'foreground-90': '0 0% 85%',
    card: '0 0% 16%',
    'card-foreground': '0 0% 98%',
    popover: '0 0% 3.9%',
    'popover-foreground': '0 0% 98%',
    primary: '0 0% 98%',
    'primary-light': '0 0% 16%',
    'primary-medium': '0 0% 60%',
    'primary-dark': '0 0% 80%',
    'primary-foreground': '0 0% 8%',
    secondary: '0 0% 20.9%',
    'secondary-foreground': '0 0% 98%',
    muted: '0 0% 16.9%',
    'muted-foreground': '0 0% 63.9%',
    accent: '0 0% 14.9%',
    'accent-foreground': '0 0% 98%',
    destructive: '0 70.9% 59.4%',
    'destructive-secondary': '0 46% 22%',
    'destructive-foreground': '210 20% 98%',
    brand: '212 46% 68%',
    'brand-foreground': '212 30% 14%',
    border: '0 0% 25.9%',
    input: '0 0% 14.9%',
    ring: '0 0% 45%',
    'grid-dot': '0 0% 63.9% / 0.15',
  },
} as const;

export type TokenName = keyof (typeof themeTokens)['light'];

export function tokenCss(): string {
  const block = (sel: string, set: Record<string, string>) =>
    `${sel} {\n${Object.entries(set)
      .map(([k, v]) => `  --${k}: ${v};`)
      .join('\n')}\n}`;
  return `${block(':root', themeTokens.light)}\n${block(':root.dark', themeTokens.dark)}\n`;
}

export function installTokens(doc: Document = document): void {
  const style = doc.createElement('style');
  style.id = 'vorpane-theme-tokens';
  style.textContent = tokenCss();
  doc.head.appendChild(style);
}
