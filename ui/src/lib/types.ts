// Records exchanged with the back end (camelCase members, as the commands write them).
export type ButtonDef = {
  id: string;
  pageId?: string | null;
  position: number;
  label: string;
  subLabel?: string | null;
  icon: string | null;
  toggleIcon?: string | null;
  actionType: string;
  actionValue: string;
  showLabel: boolean;
  categoryKey?: string | null;
  missingPlugin?: boolean | null;
  popoverRows?: unknown[] | null;
};

export type Page = { id: string; name: string; position: number };
export type GridSize = { cols: number; rows: number };
// wrongPinsTried: drawn anew because wrong PINs used up the one before.
export type PinStatus = { pin: string; secondsRemaining: number; wrongPinsTried?: boolean };
export type ServerInfo = {
  port: number;
  addresses: string[];
  hasPhysicalLan: boolean;
  bindError: string | null;
  discoveryError: string | null;
};
export type PairedDevice = {
  pubkey: string;
  name: string;
  pairedAt: number;
  platform?: string;
  modelName?: string;
  osVersion?: string;
  lastDisconnectedAt?: number;
};
export type ConnectedDevice = {
  pubkey: string;
  addr: string;
  connectedAt: number;
  platform?: string;
  modelName?: string;
  osVersion?: string;
};
export type ShortcutInfo = { name: string; color: string | null };
export type ObsStatus = { configured: boolean; connected: boolean };
// `alsoRequested`: requests the back end folded into this one, past its total rate.
export type DeviceInfo = { deviceName?: string; addr?: string; alsoRequested?: number };
