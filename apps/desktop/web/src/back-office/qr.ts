// The pairing link and its QR code.
import { encode } from 'uqr';

/** The SVG path of the dark modules (error correction M), with a quiet zone of 4 modules. */
export function qrPath(text: string): { size: number; d: string } {
  const { data } = encode(text, { ecc: 'M', border: 4 });
  let d = '';
  data.forEach((row, y) => row.forEach((dark, x) => {
    if (dark) d += `M${x} ${y}h1v1h-1z`;
  }));
  return { size: data.length, d };
}

/** The pairing link of a code, or null when the hub cannot be reached from the network. */
export function pairingLink(p: { addresses: string[]; port: number | null; fingerprint: string | null; code: string }): string | null {
  if (!p.addresses.length || p.port === null || p.fingerprint === null) return null;
  return `tavlo://pair?h=${encodeURIComponent(`${p.addresses[0]}:${p.port}`)}&fp=${p.fingerprint}&c=${p.code}`;
}
