// The offer and the answer on their way through the relay: the JSON form of a
// signal, sealed under its label with a fresh nonce in front.
import { Box, NONCE_SIZE, TAG_SIZE } from './keys.js';
import { jsonString, member } from './json_text.js';

export const CHALLENGE_SIZE = 24;
export const MAX_SEALED = 8192;
const TYPES = ['offer', 'pranswer', 'answer', 'rollback'];
const utf8 = new TextEncoder();

export function writeSignalJson({ challenge, type, sdp }) {
  return `{"Challenge":[${Array.from(challenge).join(',')}],"Description":{"type":${jsonString(type || 'unknown')},"sdp":${jsonString(sdp)}}}`;
}

// Reads a signal as the protocol reads it; throws on a form that breaks the rules.
export function readSignalJson(text) {
  const value = JSON.parse(text);
  const signal = { challenge: new Uint8Array(CHALLENGE_SIZE), type: '', sdp: '' };
  if (value === null) return signal;
  if (typeof value !== 'object' || Array.isArray(value)) throw new Error('invalid signal');
  const challenge = member(value, 'challenge');
  if (challenge !== undefined && challenge !== null) {
    if (!Array.isArray(challenge)) throw new Error('invalid challenge');
    challenge.slice(0, CHALLENGE_SIZE).forEach((b, i) => {
      if (b === null) return;
      if (!Number.isInteger(b) || b < 0 || b > 255) throw new Error('invalid challenge');
      signal.challenge[i] = b;
    });
  }
  const description = member(value, 'description');
  if (description !== undefined && description !== null) {
    if (typeof description !== 'object' || Array.isArray(description)) throw new Error('invalid description');
    const type = member(description, 'type');
    if (type !== undefined) {
      if (typeof type !== 'string' || !TYPES.includes(type.toLowerCase())) throw new Error('invalid type');
      signal.type = type.toLowerCase();
    }
    const sdp = member(description, 'sdp');
    if (sdp !== undefined && sdp !== null) {
      if (typeof sdp !== 'string') throw new Error('invalid sdp');
      signal.sdp = sdp;
    }
  }
  return signal;
}

// nonce ‖ AES-GCM(JSON) ‖ tag under box(key, label); `nonce` is drawn when not given.
export async function sealSignal(key, label, signal, nonce = crypto.getRandomValues(new Uint8Array(NONCE_SIZE))) {
  const box = await Box.forLabel(key, label);
  const sealed = await box.seal(nonce, utf8.encode(writeSignalJson(signal)));
  if (NONCE_SIZE + sealed.length > MAX_SEALED) throw new Error('too many network candidates');
  const message = new Uint8Array(NONCE_SIZE + sealed.length);
  message.set(nonce);
  message.set(sealed, NONCE_SIZE);
  return message;
}

export async function openSignal(key, label, message) {
  if (!(message instanceof Uint8Array) || message.length < NONCE_SIZE) throw new Error('invalid signaling');
  const box = await Box.forLabel(key, label);
  const opened = message.length < NONCE_SIZE + TAG_SIZE
    ? null
    : await box.open(message.subarray(0, NONCE_SIZE), message.subarray(NONCE_SIZE));
  if (opened === null) throw new Error('message authentication failed');
  return readSignalJson(new TextDecoder().decode(opened));
}
