// Stretches a phrase into the pairing key away from the page's own thread:
// 64 MiB and three passes of Argon2id take a moment.
import { argon2id } from 'hash-wasm';

import { phraseKey } from './phrase.js';

self.onmessage = async (e) => {
  try {
    const key = await phraseKey(e.data.phrase, argon2id);
    self.postMessage({ key }, key ? [key.buffer] : []);
  } catch (error) {
    self.postMessage({ error: String(error?.message ?? error) });
  }
};
