import assert from 'node:assert/strict';
import { test } from 'node:test';

import { decodeEvent, encodeEvent, encodeMessage, MAX_EVENT_JSON } from '../../programs/web/src/event.js';
import { FrameAssembler, CHUNK_SIZE, MAX_FRAME } from '../../programs/web/src/frames.js';

const message = (json, tag = 0) => Uint8Array.from([tag, ...Buffer.from(json)]);

test('events are written compact, in field order, with empty members left out', () => {
  const cases = [
    [{ kind: 'ready' }, '{"kind":"ready"}'],
    [{}, '{"kind":""}'],
    [{ kind: 'welcome', name: 'Desk' }, '{"kind":"welcome","name":"Desk"}'],
    [{ kind: 'k', key: Uint8Array.from([0xfb, 0xff]) }, '{"kind":"k","key":"+/8="}'],
    [{ kind: 'move', x: 0.5, y: 1 }, '{"kind":"move","x":0.5,"y":1}'],
    [{ kind: 'move', x: -0, y: 1e-7 }, '{"kind":"move","y":1e-7}'],
    [{ kind: 'move', x: 1e21, y: 0.000001 }, '{"kind":"move","x":1e+21,"y":0.000001}'],
    [{ kind: 'key', code: -3, flags: -9223372036854775808n }, '{"kind":"key","code":-3,"flags":-9223372036854775808}'],
    // A lone surrogate stands where the C++ vector has a byte that is not UTF-8.
    [{ kind: 'text', text: 'a"<b>&\n\x01\u2028\uD800' }, '{"kind":"text","text":"a\\"\\u003cb\\u003e\\u0026\\n\\u0001\\u2028\\ufffd"}'],
    [{ kind: 'all', name: 'n', key: Uint8Array.of(1), x: 0.25, y: 0.75, code: 7, flags: 9, text: 't' },
      '{"kind":"all","name":"n","key":"AQ==","x":0.25,"y":0.75,"code":7,"flags":9,"text":"t"}'],
    [{ kind: 'hello', name: 'B', video: 'vp8' }, '{"kind":"hello","name":"B","video":"vp8"}'],
    [{ kind: 'all', text: 't', video: 'vp8', code: 1 }, '{"kind":"all","code":1,"text":"t","video":"vp8"}'],
    [{ kind: 'text', text: 'Hello, w\u00f6rld \ud83d\ude00\t' }, '{"kind":"text","text":"Hello, w\u00f6rld \ud83d\ude00\\t"}'],
  ];
  for (const [event, json] of cases) assert.equal(encodeEvent(event), json, json);
  const key = JSON.parse(encodeEvent({ kind: 'welcome', key: new Uint8Array(32).fill(0x5a) })).key;
  assert.equal(key.length, 44);
  assert.ok(key.endsWith('='));
});

test('non-finite coordinates and JSON over 4096 bytes are refused; the largest goes out with its tag', () => {
  for (const event of [{ x: Infinity }, { y: -Infinity }, { x: NaN }]) assert.equal(encodeEvent(event), null);
  const event = { kind: 'text', text: 'a'.repeat(MAX_EVENT_JSON - 25) };
  const largest = encodeMessage(event);
  assert.equal(largest.length, MAX_EVENT_JSON + 1);
  assert.equal(largest[0], 0);
  assert.equal(encodeMessage({ ...event, text: event.text + 'a' }), null);
  assert.equal(encodeEvent({ kind: 'text', text: '<'.repeat((MAX_EVENT_JSON - 25) / 6 + 1) }), null);
  assert.equal(encodeEvent({ kind: 'text', text: '\u00e9'.repeat((MAX_EVENT_JSON - 25) / 2 + 1) }), null);
});

test('the host\'s events are read; anything else is refused', () => {
  const key = new Uint8Array(32).fill(0xc3);
  const welcome = decodeEvent(encodeMessage({ kind: 'welcome', name: 'Desk <1>', key }));
  assert.equal(welcome.kind, 'welcome');
  assert.equal(welcome.name, 'Desk <1>');
  assert.deepEqual(welcome.key, key);
  assert.equal(decodeEvent(message('{"KIND":"ready"}')).kind, 'ready');
  assert.equal(decodeEvent(message('null')).kind, '');
  for (const bytes of [Uint8Array.of(0), message('{}', 1), message('{}', 2), message(' '.repeat(MAX_EVENT_JSON + 1))]) {
    assert.throws(() => decodeEvent(bytes), /invalid message/);
  }
  for (const json of ['[]', '{"kind":1}', '{"key":"abc"}', '{"code":1.5}', '{"kind":"a"} x']) {
    assert.throws(() => decodeEvent(message(json)), json);
  }
});

const chunk = (tag, size, fill = 9) => {
  const m = new Uint8Array(size + 1).fill(fill);
  m[0] = tag;
  return m;
};
const maximumFrame = (extra) => [...new Array(146).fill(null).map(() => chunk(1, CHUNK_SIZE)), chunk(2, 4096 + extra)];

test('frames are rebuilt from their chunks, or the chunk is refused', () => {
  const cases = [
    ['one-byte frame', [chunk(2, 1)], 1],
    ['full last chunk', [chunk(2, CHUNK_SIZE)], CHUNK_SIZE],
    ['two chunks', [chunk(1, CHUNK_SIZE), chunk(2, 1)], CHUNK_SIZE + 1],
    ['largest frame', maximumFrame(0), MAX_FRAME],
    ['frame over 2 MiB', maximumFrame(1), 0],
    ['event tag', [Uint8Array.from([0, 0x7b, 0x7d])], 0],
    ['unknown tag', [chunk(3, 10)], 0],
    ['tag alone', [Uint8Array.of(2)], 0],
    ['chunk too long', [chunk(1, 1), chunk(2, CHUNK_SIZE + 1)], 0],
  ];
  for (const [name, messages, size] of cases) {
    const assembler = new FrameAssembler();
    for (const m of messages.slice(0, -1)) {
      assert.equal(assembler.add(m), null, name);
      assert.ok(assembler.inFrame, name);
    }
    if (size === 0) {
      assert.throws(() => assembler.add(messages.at(-1)), /invalid chunk/, name);
    } else {
      assert.equal(assembler.add(messages.at(-1)).length, size, name);
      assert.ok(!assembler.inFrame, name);
    }
  }
  const assembler = new FrameAssembler();
  assert.equal(assembler.add(chunk(1, 2, 1)), null);
  assert.deepEqual(assembler.add(chunk(2, 1, 2)), Uint8Array.of(1, 1, 2));
  assert.deepEqual(assembler.add(chunk(2, 1, 3)), Uint8Array.of(3));
});
