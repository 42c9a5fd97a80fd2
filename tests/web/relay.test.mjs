import assert from 'node:assert/strict';
import { test } from 'node:test';

import { RelayConnection, RelayError } from '../../programs/web/src/relay.js';

// A WebSocket that the test opens and closes by hand.
class FakeSocket {
  static last = null;
  constructor(url, protocols) {
    this.url = url;
    this.protocols = protocols;
    this.sent = [];
    FakeSocket.last = this;
  }
  send(bytes) { this.sent.push(bytes); }
  close() {}
}
globalThis.WebSocket = FakeSocket;

async function closedAfterOpen(code) {
  const joined = RelayConnection.open('wss://relay.test/direct/v1', 'ab'.repeat(32), 1000);
  const socket = FakeSocket.last;
  socket.onopen();
  const relay = await joined;
  socket.onclose({ code });
  return relay.next(1000).then(() => null, (e) => e);
}

test('the close status after the upgrade tells why the relay let the page go', async () => {
  const cases = [
    [1013, 'no host'],
    [4409, 'viewer there'],
    [1000, 'closed'],
    [1006, 'closed'],
  ];
  for (const [code, reason] of cases) {
    const error = await closedAfterOpen(code);
    assert.ok(error instanceof RelayError, String(code));
    assert.equal(error.reason, reason, String(code));
  }
});

test('a connection that fails before the upgrade is the relay out of reach', async () => {
  const joined = RelayConnection.open('wss://relay.test/direct/v1', 'cd'.repeat(32), 1000);
  const socket = FakeSocket.last;
  assert.deepEqual(socket.protocols, ['orvalis-v1', `bearer.${'cd'.repeat(32)}`, 'role.viewer']);
  socket.onclose({ code: 1006 });
  await assert.rejects(joined, (e) => e instanceof RelayError && e.reason === 'unreachable');
});
