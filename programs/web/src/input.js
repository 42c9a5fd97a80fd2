// How a person's pointer, wheel and keys in the page become the host's input
// events: pointer positions as fractions of the remote screen, wheel notches,
// Windows virtual-key codes with modifier bits.

export const FLAG_CONTROL = 1;
export const FLAG_SHIFT = 2;
export const FLAG_ALT = 4;
export const FLAG_META = 8;
export const MAX_TEXT_BYTES = 1024;
const MAX_NOTCHES = 12;

// KeyboardEvent.code to the virtual-key codes the host accepts.
const KEY_CODES = new Map([
  ['Backspace', 8], ['Tab', 9], ['Enter', 13], ['NumpadEnter', 13], ['Escape', 27], ['Space', 32],
  ['PageUp', 33], ['PageDown', 34], ['End', 35], ['Home', 36],
  ['ArrowLeft', 37], ['ArrowUp', 38], ['ArrowRight', 39], ['ArrowDown', 40], ['Delete', 46],
]);
for (let d = 0; d <= 9; d++) KEY_CODES.set(`Digit${d}`, 48 + d);
for (let c = 65; c <= 90; c++) KEY_CODES.set(`Key${String.fromCharCode(c)}`, c);
for (let f = 1; f <= 12; f++) KEY_CODES.set(`F${f}`, 111 + f);

export function keyCodeOf(code) {
  return KEY_CODES.get(code) ?? 0;
}

export function modifierFlags(e) {
  return (e.ctrlKey ? FLAG_CONTROL : 0) | (e.shiftKey ? FLAG_SHIFT : 0) | (e.altKey ? FLAG_ALT : 0) |
    (e.metaKey ? FLAG_META : 0);
}

const isCharacter = (key) => [...key].length === 1;

// What a key press sends: a "key" event, "paste" when the browser's paste must
// go ahead (its text follows as "text"), or null when the key types text (the
// text field beneath reports it, compositions and dead keys included) or
// means nothing to the host.
export function keyAction(e) {
  if (e.isComposing || e.key === 'Process' || e.key === 'Dead') return null;
  const altGraph = e.getModifierState?.('AltGraph');
  const chord = (e.ctrlKey || e.metaKey || e.altKey) && !altGraph;
  if (chord && (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.code === 'KeyV') return 'paste';
  const code = keyCodeOf(e.code);
  if (code === 0) return null;
  // A modifier alone sends nothing: it travels as a flag of the key it holds.
  if (['Control', 'Shift', 'Alt', 'AltGraph', 'Meta', 'OS'].includes(e.key)) return null;
  if (!chord && isCharacter(e.key)) return null;
  const flags = modifierFlags(e) & ~(altGraph ? FLAG_CONTROL | FLAG_ALT : 0);
  return { kind: 'key', code, flags };
}

// Where the remote screen is drawn inside a box of `width` × `height`: as
// large as fits, centred, its aspect kept.
export function letterbox(width, height, imageWidth, imageHeight) {
  if (!imageWidth || !imageHeight) return { x: 0, y: 0, width: 0, height: 0 };
  const scale = Math.min(width / imageWidth, height / imageHeight);
  const w = imageWidth * scale, h = imageHeight * scale;
  return { x: (width - w) / 2, y: (height - h) / 2, width: w, height: h };
}

// The fraction across and down the drawn image of a point in the box; null
// outside the image unless `clamp` (a release must reach the host wherever it is).
export function pointerFraction(x, y, image, clamp = false) {
  if (image.width <= 0 || image.height <= 0) return null;
  let fx = (x - image.x) / image.width;
  let fy = (y - image.y) / image.height;
  if (clamp) {
    fx = Math.min(1, Math.max(0, fx));
    fy = Math.min(1, Math.max(0, fy));
  } else if (fx < 0 || fx > 1 || fy < 0 || fy > 1) {
    return null;
  }
  return { x: fx, y: fy };
}

// Wheel movement to whole notches, positive away from the user (the page's
// deltaY is negative that way). Fractions of a notch wait for more of the same way.
export class WheelNotches {
  constructor() {
    this.pending = 0;
  }

  add(deltaY, deltaMode) {
    const perNotch = deltaMode === 1 ? 3 : deltaMode === 2 ? 1 / 3 : 100;
    const turn = -deltaY / perNotch;
    // A turn the other way starts afresh rather than paying off what was left.
    if (Math.sign(turn) !== Math.sign(this.pending)) this.pending = 0;
    this.pending += turn;
    const whole = Math.trunc(this.pending);
    this.pending -= whole;
    return Math.max(-MAX_NOTCHES, Math.min(MAX_NOTCHES, whole));
  }
}

// Text split into pieces of at most 1024 UTF-8 bytes, never inside a character.
export function textPieces(text) {
  const encoder = new TextEncoder();
  const pieces = [];
  let piece = '', size = 0;
  for (const ch of text) {
    const n = encoder.encode(ch).length;
    if (size + n > MAX_TEXT_BYTES) {
      pieces.push(piece);
      piece = '';
      size = 0;
    }
    piece += ch;
    size += n;
  }
  if (piece) pieces.push(piece);
  return pieces;
}
