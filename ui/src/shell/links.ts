// Addresses of the product's web site used by the desktop UI.
export const UNIVERSAL_LINK_ORIGIN = 'https://vorpane.app';
export const TROUBLESHOOT_URL = 'https://vorpane.app/help/connect';
export const CONTACT_URL = 'https://vorpane.app/contact';

// The QR code's pairing link: host, port and pin in this order, form-encoded.
export function pairingLink(
  addresses: readonly string[] | undefined,
  port: number | undefined,
  pin: string | undefined,
): string | null {
  if (!pin || !addresses || addresses.length === 0 || port === undefined) return null;
  const q = new URLSearchParams();
  q.set('host', addresses[0]);
  q.set('port', String(port));
  q.set('pin', pin);
  return `${UNIVERSAL_LINK_ORIGIN}/pair?${q.toString()}`;
}

export const DOWNLOAD_LINK = `${UNIVERSAL_LINK_ORIGIN}/get`;

export function contactLink(version: string | null): string {
  const q = new URLSearchParams({ src: 'desktop-app' });
  if (version) q.set('v', version);
  return `${CONTACT_URL}?${q.toString()}`;
}

export function countdownText(seconds: number): string {
  return `0:${String(Math.max(0, Math.min(99, Math.floor(seconds)))).padStart(2, '0')}`;
}

export type NetworkWarning = 'pairing-bind-error' | 'pairing-no-lan' | 'pairing-discovery-error';

// Which lasting network warning a pairing screen raises for the server information; at most one.
export function networkWarning(
  server: {
    addresses: string[];
    hasPhysicalLan: boolean;
    bindError: string | null;
    discoveryError: string | null;
  } | null,
): NetworkWarning | null {
  if (!server) return null;
  if (server.bindError) return 'pairing-bind-error';
  if (server.addresses.length === 0 || !server.hasPhysicalLan) return 'pairing-no-lan';
  if (server.discoveryError) return 'pairing-discovery-error';
  return null;
}
