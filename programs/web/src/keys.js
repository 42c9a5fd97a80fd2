// The key schedule: labelled subkeys of a device or pairing key by
// HMAC-SHA256, the room token, and the AES-256-GCM box that seals signals.

export const LABEL_PREFIX = 'orvalis-pc-v1/';
export const NONCE_SIZE = 12;
export const TAG_SIZE = 16;

const utf8 = new TextEncoder();
const subtle = () => globalThis.crypto.subtle;

// A key as WebCrypto holds it for the schedule: usable for HMAC signing only,
// never read back. The device key is imported this way once and kept so.
export function importScheduleKey(raw, extractable = false) {
  return subtle().importKey('raw', raw, { name: 'HMAC', hash: 'SHA-256' }, extractable, ['sign']);
}

// HMAC-SHA256(key, prefix ‖ label): the 32-byte subkey.
export async function derive(key, label) {
  const hmacKey = key instanceof CryptoKey ? key : await importScheduleKey(key);
  return new Uint8Array(await subtle().sign('HMAC', hmacKey, utf8.encode(LABEL_PREFIX + label)));
}

export function hexLower(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export async function roomToken(key) {
  return hexLower(await derive(key, 'room'));
}

// The box of one label: AES-256-GCM under the subkey, 12-byte nonce, full tag.
export class Box {
  static async forLabel(key, label) {
    return Box.fromSubkey(await derive(key, label));
  }

  static async fromSubkey(subkey) {
    const aes = await subtle().importKey('raw', subkey, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
    return new Box(aes);
  }

  constructor(aes) {
    this.aes = aes;
  }

  // Ciphertext followed by the tag.
  async seal(nonce, plaintext) {
    return new Uint8Array(await subtle().encrypt({ name: 'AES-GCM', iv: nonce }, this.aes, plaintext));
  }

  // The plaintext, or null when authentication fails.
  async open(nonce, sealed) {
    try {
      return new Uint8Array(await subtle().decrypt({ name: 'AES-GCM', iv: nonce }, this.aes, sealed));
    } catch {
      return null;
    }
  }
}
