// Decodes the frames and draws them into the page's canvas away from the
// page's own thread, which is then left to the data channel and the input.
// Told { canvas } once (an OffscreenCanvas), then { jpeg } per frame (the
// bytes handed over, not copied); answers { drawn, width, height } per frame
// drawn.
import { NewestFrame } from './newest_frame.js';

let canvas = null;
let context = null;

// ImageDecoder reads the bytes where they are; a Blob for createImageBitmap
// (where there is no ImageDecoder) is first copied into the browser's blob store.
async function decode(jpeg) {
  if (typeof ImageDecoder !== 'function') return createImageBitmap(new Blob([jpeg], { type: 'image/jpeg' }));
  const decoder = new ImageDecoder({ data: jpeg, type: 'image/jpeg' });
  try {
    return (await decoder.decode()).image;
  } finally {
    decoder.close();
  }
}

const frames = new NewestFrame(decode, (image) => {
  const width = image.displayWidth ?? image.width;
  const height = image.displayHeight ?? image.height;
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  context.drawImage(image, 0, 0);
  image.close();
  self.postMessage({ drawn: true, width, height });
});

self.onmessage = (e) => {
  if (e.data.canvas) {
    canvas = e.data.canvas;
    context = canvas.getContext('2d', { alpha: false, desynchronized: true });
  } else if (e.data.jpeg && context) {
    frames.add(e.data.jpeg);
  }
};
