import assert from 'node:assert/strict';
import { test } from 'node:test';

import { NewestFrame } from '../../programs/web/src/newest_frame.js';

// A decoder whose decodes the test finishes by hand, in order.
function handDecoder() {
  const started = [];
  const decode = (bytes) => new Promise((resolve, reject) => started.push({ bytes, resolve, reject }));
  return { started, decode };
}
const tick = () => new Promise((resolve) => setImmediate(resolve));

test('frames that a newer one replaced while decoding are never decoded', async () => {
  const { started, decode } = handDecoder();
  const drawn = [];
  const frames = new NewestFrame(decode, (image) => drawn.push(image));
  frames.add('f1');
  frames.add('f2');
  frames.add('f3');
  frames.add('f4');
  assert.deepEqual(started.map((d) => d.bytes), ['f1']);
  started[0].resolve('image 1');
  await tick();
  assert.deepEqual(started.map((d) => d.bytes), ['f1', 'f4']);
  // A frame that does not decode is skipped; the next one is drawn.
  frames.add('f5');
  started[1].reject(new Error('broken'));
  await tick();
  started[2].resolve('image 5');
  await tick();
  assert.deepEqual(started.map((d) => d.bytes), ['f1', 'f4', 'f5']);
  assert.deepEqual(drawn, ['image 1', 'image 5']);
  assert.equal(frames.replaced, 2);
  // Idle again: the next frame is decoded at once.
  frames.add('f6');
  assert.equal(started.at(-1).bytes, 'f6');
});
