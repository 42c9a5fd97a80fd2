import assert from 'node:assert/strict';
import { test } from 'node:test';

import { decodeEvent, encodeMessage } from '../../programs/web/src/event.js';
import { Session } from '../../programs/web/src/session.js';

// The page's end of an open channel, with the host's side scripted by the test.
function fakeLink() {
  const sent = [];
  const channel = { readyState: 'open', send: (m) => sent.push(decodeEvent(m)), onmessage: null, onclose: null };
  const pc = { connectionState: 'connected', addEventListener() {}, close() { channel.readyState = 'closed'; } };
  const fromHost = (bytes) => channel.onmessage({ data: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length) });
  return { link: { pc, channel }, sent, fromHost };
}
const chunk = (tag, ...bytes) => Uint8Array.from([tag, ...bytes]);
const tick = () => new Promise((resolve) => setImmediate(resolve));

test('pairing: the device key is saved before "saved" goes out, then frames are acknowledged', async () => {
  const { link, sent, fromHost } = fakeLink();
  const session = new Session(link);
  const frames = [];
  session.onframe = (f) => frames.push(Array.from(f));
  const key = new Uint8Array(32).fill(7);
  let savedWhenSent = null;
  const started = session.start('My browser', async (name, deviceKey) => {
    savedWhenSent = sent.map((e) => e.kind);
    assert.equal(name, 'Desk');
    assert.deepEqual(deviceKey, key);
  });
  await tick();
  assert.deepEqual(sent.map((e) => [e.kind, e.name]), [['hello', 'My browser']]);
  fromHost(encodeMessage({ kind: 'welcome', name: 'Desk', key }));
  await tick();
  assert.deepEqual(savedWhenSent, ['hello']);
  assert.deepEqual(sent.map((e) => e.kind), ['hello', 'saved']);
  // The first chunks come in right behind the ready, before the page has seen it.
  fromHost(encodeMessage({ kind: 'ready' }));
  fromHost(chunk(1, 1, 2));
  fromHost(chunk(2, 3));
  assert.equal(await started, 'Desk');
  assert.deepEqual(frames, [[1, 2, 3]]);
  fromHost(chunk(2, 4));
  assert.deepEqual(frames, [[1, 2, 3], [4]]);
  assert.deepEqual(sent.map((e) => e.kind), ['hello', 'saved', 'ack', 'ack']);
  session.close();
  assert.equal(sent.at(-1).kind, 'release');
});

test('the handshake fails in words when the host says something else', async () => {
  const cases = [
    [{ kind: 'welcome', name: 'Desk' }, /the welcome carries no device key/],
    [{ kind: 'ready' }, /expected welcome, got "ready"/],
  ];
  for (const [first, error] of cases) {
    const { link, fromHost } = fakeLink();
    const session = new Session(link);
    const started = session.start('B', async () => {});
    fromHost(encodeMessage(first));
    await assert.rejects(started, error);
    session.close();
  }
});

test('a link the host closes before its welcome is told apart from a broken handshake', async () => {
  const { link, fromHost } = fakeLink();
  const session = new Session(link);
  const started = session.start('B', null);
  link.channel.onclose();
  await assert.rejects(started, (e) => e.reason === 'turned away');

  const second = fakeLink();
  const broken = new Session(second.link);
  const halfway = broken.start('B', null);
  second.fromHost(encodeMessage({ kind: 'welcome', name: 'Desk' }));
  await tick();
  second.link.channel.onclose();
  await assert.rejects(halfway, (e) => e.reason === 'protocol' && /no ready/.test(e.message));
});

test('a broken chunk ends the session and says so', async () => {
  const { link, fromHost } = fakeLink();
  const session = new Session(link);
  const started = session.start('B', null);
  fromHost(encodeMessage({ kind: 'welcome', name: 'Desk' }));
  await tick();
  fromHost(encodeMessage({ kind: 'ready' }));
  await started;
  let ended = null;
  session.onended = (why) => { ended = why; };
  fromHost(chunk(3, 1));
  assert.equal(ended, 'the host sent a broken frame');
  assert.equal(link.channel.readyState, 'closed');
});
