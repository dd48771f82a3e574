// Bytes from standard Base64 text: the engine's own decoder where it has one, else atob's binary
// string copied into the buffer.
type WithFromBase64 = { fromBase64?: (text: string) => Uint8Array };

export function bytesFromBase64(text: string): Uint8Array {
  const native = (Uint8Array as unknown as WithFromBase64).fromBase64;
  if (native) return native(text);
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}
