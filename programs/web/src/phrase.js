// The pairing phrase as the host prints it, brought to one canonical text
// however it was typed, and the Argon2id pairing key stretched from it.

export const PAIRING_SALT = 'orvalis-pc-pairing-salt-v1';
export const ARGON2 = Object.freeze({ iterations: 3, memorySize: 65536, parallelism: 2, hashLength: 32 });

const MAX_TYPED_BYTES = 128;
const MAX_PART_BYTES = 24;
const utf8 = new TextEncoder();

// One code point, lower-cased by its simple mapping: the full mapping of
// U+0130 adds a combining dot after the "i", which the simple one does not.
function lowerCodePoint(ch) {
  const lower = ch.toLowerCase();
  const first = String.fromCodePoint(lower.codePointAt(0));
  return first.length === lower.length ? lower : first;
}

// Text as typed (a string; raw bytes are decoded with U+FFFD for bad ones)
// to "word word word 00", or "" when it is not a phrase.
export function canonical(typed) {
  const bytes = typeof typed === 'string' ? utf8.encode(typed) : typed;
  if (bytes.length > MAX_TYPED_BYTES) return '';
  const text = typeof typed === 'string' ? typed : new TextDecoder('utf-8').decode(bytes);
  let lowered = '';
  for (const ch of text.replaceAll('-', ' ')) lowered += lowerCodePoint(ch);
  const parts = lowered.split(/\p{White_Space}+/u).filter((p) => p !== '');
  if (parts.length === 3 && utf8.encode(parts[2]).length > 2) {
    const third = parts[2];
    parts.splice(2, 1, third.slice(0, -2), third.slice(-2));
  }
  if (parts.length !== 4 || parts[3].length !== 2) return '';
  for (let i = 0; i < 4; i++) {
    const pattern = i < 3 ? /^[a-z]{1,24}$/ : /^[0-9]{2}$/;
    if (!pattern.test(parts[i]) || parts[i].length > MAX_PART_BYTES) return '';
  }
  return parts.join(' ');
}

// The 32-byte pairing key of a typed phrase, or null when it is not one.
// `argon2id` is hash-wasm's function (passed in so that a worker can run it).
export async function phraseKey(typed, argon2id) {
  const phrase = canonical(typed);
  if (phrase === '') return null;
  return argon2id({
    password: phrase,
    salt: utf8.encode(PAIRING_SALT),
    ...ARGON2,
    outputType: 'binary',
  });
}
