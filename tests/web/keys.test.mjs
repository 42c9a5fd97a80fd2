import assert from 'node:assert/strict';
import { test } from 'node:test';

import './webcrypto.mjs';
import { Box, derive, hexLower, importScheduleKey, roomToken } from '../../programs/web/src/keys.js';
import { openSignal, readSignalJson, sealSignal, writeSignalJson } from '../../programs/web/src/signal.js';

const fromHex = (hex) => Uint8Array.from(hex.match(/../g), (b) => parseInt(b, 16));
const countingKey = () => Uint8Array.from({ length: 32 }, (_, i) => i);
const NONCE = Uint8Array.from({ length: 12 }, (_, i) => i + 1);

test('derive is HMAC-SHA256 of prefix and label as one message', async () => {
  // The C++ tests' vectors (computed with openssl dgst -sha256 -mac HMAC).
  const cases = [
    ['room', '902a7d996280ec6333e8c3fb38df088a1d0db4f1dae162cf8f489955e1291e0f'],
    ['offer', 'c72239807afdb24f48d3f37749e5cd8dfec3457c16a22712b0a18715f6bfb191'],
    ['answer', '8ffd36478c6365876beb2a813a0ba47fdc0e84e8f6b99327b3c79968766934e5'],
  ];
  for (const [label, subkey] of cases) assert.equal(hexLower(await derive(countingKey(), label)), subkey, label);
  // A stored, non-extractable key gives the same schedule as the raw bytes.
  const stored = await importScheduleKey(new Uint8Array(32).fill(0xab));
  assert.equal(await roomToken(stored), '9fac44e3c2a76bbee43169b28dcfc471ec3a0fcdc47b53c58425dbef1161c91f');
  await assert.rejects(globalThis.crypto.subtle.exportKey('raw', stored));
});

test('the box is standard AES-256-GCM (published test case 15)', async () => {
  const box = await Box.fromSubkey(fromHex('feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308'));
  const nonce = fromHex('cafebabefacedbaddecaf888');
  const plaintext = fromHex(
    'd9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72' +
    '1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255');
  const sealed = await box.seal(nonce, plaintext);
  assert.equal(hexLower(sealed),
    '522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa' +
    '8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad' +
    'b094dac5d93471bdec1a502270e3cc6c');
  assert.deepEqual(await box.open(nonce, sealed), plaintext);
});

const OFFER = { challenge: Uint8Array.from({ length: 24 }, (_, i) => i), type: 'offer', sdp: 'v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n' };

test('a sealed offer is nonce, encrypted JSON form and tag under the "offer" subkey', async () => {
  assert.equal(writeSignalJson(OFFER),
    '{"Challenge":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23],' +
    '"Description":{"type":"offer","sdp":"v=0\\r\\no=- 1 2 IN IP4 0.0.0.0\\r\\n"}}');
  // Computed independently (Python's cryptography AESGCM with the subkey above).
  const sealed = await sealSignal(countingKey(), 'offer', OFFER, NONCE);
  assert.equal(hexLower(sealed),
    '0102030405060708090a0b0c75d33d7094e58317f39b5013778c717a2a50545457164ea7ff63bb0b2736fe2e5406a5b17814a437fad7e' +
    'a7eba121f4294309c98002052a369f7c4b341f0a08f112d8fe3a792317aca82ba2c12bb0bcbd8bec6981b7b7d4474bb1464ba0f6f25e0188' +
    '33a1d66b6ef923f7dea1079e542649162574838906878b10d61362dffd025bb383f5ece2dabddb3a2ec97115ad0e340e92a1ce6d5d96b2d0' +
    '4c235b21b5d89e01f4f4003');
  assert.deepEqual(await openSignal(countingKey(), 'offer', sealed), OFFER);
});

test('a sealed signal opens only with the same key and label, unaltered', async () => {
  const sealed = await sealSignal(countingKey(), 'answer', { ...OFFER, type: 'answer' });
  const other = new Uint8Array(32).fill(0xab);
  for (const [key, label] of [[countingKey(), 'offer'], [other, 'answer']]) {
    await assert.rejects(openSignal(key, label, sealed), /message authentication failed/);
  }
  for (const at of [0, 11, 12, sealed.length - 1]) {
    const altered = sealed.slice();
    altered[at] ^= 0x80;
    await assert.rejects(openSignal(countingKey(), 'answer', altered), /message authentication failed/, `byte ${at}`);
  }
  await assert.rejects(openSignal(countingKey(), 'answer', sealed.subarray(0, 11)), /invalid signaling/);
  await assert.rejects(openSignal(countingKey(), 'answer', sealed.subarray(0, 27)), /message authentication failed/);
  assert.notDeepEqual(await sealSignal(countingKey(), 'answer', OFFER), await sealSignal(countingKey(), 'answer', OFFER));
});

test('an oversized description is refused before anything is sent', async () => {
  const base = { challenge: new Uint8Array(24), type: 'offer', sdp: '' };
  const around = writeSignalJson(base).length;
  const fits = { ...base, sdp: 'a'.repeat(8164 - around) };
  assert.equal((await sealSignal(countingKey(), 'offer', fits)).length, 8192);
  await assert.rejects(sealSignal(countingKey(), 'offer', { ...fits, sdp: fits.sdp + 'a' }), /too many network candidates/);
});

test('the answer is read by the rules of the other end', () => {
  const cases = [
    ['null', { type: '', sdp: '', challenge: new Uint8Array(24) }],
    ['{"challenge":[1,2,null,4],"DESCRIPTION":{"Type":"ANSWER","SDP":"v=0"},"extra":1}',
      { type: 'answer', sdp: 'v=0', challenge: Uint8Array.from([1, 2, 0, 4, ...new Array(20).fill(0)]) }],
  ];
  for (const [json, signal] of cases) assert.deepEqual(readSignalJson(json), signal, json);
  for (const json of ['[]', '{"Challenge":"AAAA"}', '{"Challenge":[256]}', '{"Challenge":[1.5]}',
    '{"Description":{"type":"bogus"}}', '{"Description":{"type":null}}', '{"Description":{"sdp":1}}']) {
    assert.throws(() => readSignalJson(json), json);
  }
});
