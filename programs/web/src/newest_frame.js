// Decodes and draws the newest frame only: a frame that comes in while one is
// being decoded waits, and a newer one replaces it unseen. A slow decoder thus
// costs frames, never a growing queue or a picture that lags behind.
export class NewestFrame {
  // `decode(bytes)` resolves to an image (or rejects for a broken one);
  // `draw(image)` shows it.
  constructor(decode, draw) {
    this.decode = decode;
    this.draw = draw;
    this.waiting = null;
    this.busy = false;
    this.replaced = 0;
  }

  add(bytes) {
    if (this.waiting) this.replaced += 1;
    this.waiting = bytes;
    if (!this.busy) this.run();
  }

  async run() {
    this.busy = true;
    try {
      while (this.waiting) {
        const bytes = this.waiting;
        this.waiting = null;
        let image;
        try {
          image = await this.decode(bytes);
        } catch {
          continue;
        }
        this.draw(image);
      }
    } finally {
      this.busy = false;
    }
  }
}
