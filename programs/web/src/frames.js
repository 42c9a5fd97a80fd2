// Frames rebuilt from their chunks: the payloads of the tag-1 messages and of
// the tag-2 message that ends them, joined in order.

export const TAG_CHUNK = 1;
export const TAG_LAST_CHUNK = 2;
export const CHUNK_SIZE = 14336;
export const MAX_FRAME = 2097152;

export class FrameAssembler {
  constructor() {
    this.parts = [];
    this.size = 0;
  }

  get inFrame() {
    return this.size > 0;
  }

  // The whole frame when `message` ends one, null while more chunks are due;
  // throws "invalid chunk" for anything that is not a chunk of 1 to 14,336
  // bytes or would grow the frame past 2 MiB.
  add(message) {
    const tag = message[0];
    const payload = message.subarray(1);
    if ((tag !== TAG_CHUNK && tag !== TAG_LAST_CHUNK) || payload.length < 1 || payload.length > CHUNK_SIZE ||
        this.size + payload.length > MAX_FRAME) {
      this.parts = [];
      this.size = 0;
      throw new Error('invalid chunk');
    }
    this.parts.push(payload);
    this.size += payload.length;
    if (tag === TAG_CHUNK) return null;
    const frame = new Uint8Array(this.size);
    let at = 0;
    for (const part of this.parts) {
      frame.set(part, at);
      at += part.length;
    }
    this.parts = [];
    this.size = 0;
    return frame;
  }
}
