// Decodes the frames and draws them into the page's canvas away from the
// page's own thread, which is then left to the data channel and the input.
// Told { canvas } once (an OffscreenCanvas), then { jpeg } per frame (the
// bytes handed over, not copied); answers { drawn, width, height } per frame
// drawn.
import { NewestFrame } from './newest_frame.js';

let context = null;
let canvas = null;

const frames = new NewestFrame(
  (jpeg) => createImageBitmap(new Blob([jpeg], { type: 'image/jpeg' })),
  (bitmap) => {
    if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
      canvas.width = bitmap.width;
      canvas.height = bitmap.height;
    }
    const { width, height } = bitmap;
    context.transferFromImageBitmap(bitmap);
    self.postMessage({ drawn: true, width, height });
  },
);

self.onmessage = (e) => {
  if (e.data.canvas) {
    canvas = e.data.canvas;
    context = canvas.getContext('bitmaprenderer');
  } else if (e.data.jpeg && context) {
    frames.add(e.data.jpeg);
  }
};
