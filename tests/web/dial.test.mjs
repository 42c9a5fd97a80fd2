import assert from 'node:assert/strict';
import { test } from 'node:test';

import { GATHER_LIMIT_MS, GATHER_SETTLE_MS, GATHER_UNANSWERED_MS, offerCandidates } from '../../programs/web/src/dial.js';

const settle = () => new Promise((resolve) => setImmediate(resolve));

// A clock the test moves by hand.
class FakeTimers {
  constructor() {
    this.now = 0;
    this.due = new Map();
    this.next = 1;
  }
  setTimeout(fn, ms) {
    const id = this.next++;
    this.due.set(id, { at: this.now + ms, fn });
    return id;
  }
  clearTimeout(id) { this.due.delete(id); }
  // Fires what falls due, each in its turn, letting the promises it settles run.
  async advance(ms) {
    const until = this.now + ms;
    for (;;) {
      const [id, timer] = [...this.due].filter(([, t]) => t.at <= until).sort(([, a], [, b]) => a.at - b.at)[0] ?? [];
      if (!timer) break;
      this.due.delete(id);
      this.now = timer.at;
      timer.fn();
      await settle();
    }
    this.now = until;
  }
}

// The page's peer connection as far as gathering goes, its candidates given by the test.
class FakePeer extends EventTarget {
  iceGatheringState = 'gathering';
  candidate(type) {
    const e = new Event('icecandidate');
    e.candidate = type && { candidate: `candidate:1 1 udp 1 10.0.0.1 5000 typ ${type}` };
    this.dispatchEvent(e);
  }
  complete() {
    this.iceGatheringState = 'complete';
    this.dispatchEvent(new Event('icegatheringstatechange'));
    this.candidate(null);
  }
}

// When the offer goes, for a script of steps: [ms to wait, what happens then].
async function offerTime(steps) {
  const timers = new FakeTimers();
  const pc = new FakePeer();
  let went = null;
  offerCandidates(pc, { timers }).then((why) => {
    went = { why, at: timers.now };
  });
  for (const [ms, step] of steps) {
    await timers.advance(ms);
    if (step === 'complete') pc.complete();
    else if (step) pc.candidate(step);
    await settle();
  }
  await timers.advance(60000);
  return went;
}

test('the offer goes once the answering STUN servers are in, not when the silent one gives up', async () => {
  const cases = [
    // A STUN name with one silent address: its request never ends gathering.
    { name: 'one silent STUN address', steps: [[5, 'host'], [20, 'srflx'], [30, 'srflx']],
      expect: { why: 'settled', at: 25 + GATHER_SETTLE_MS } },
    { name: 'every STUN request answered', steps: [[5, 'host'], [20, 'srflx'], [10, 'complete']],
      expect: { why: 'complete', at: 35 } },
    { name: 'no STUN server answers', steps: [[5, 'host'], [5, 'host']],
      expect: { why: 'unanswered', at: 5 + GATHER_UNANSWERED_MS } },
    { name: 'no candidate at all', steps: [],
      expect: { why: 'limit', at: GATHER_LIMIT_MS } },
    { name: 'gathering ends with the host addresses (no STUN server)', steps: [[5, 'host'], [1, 'complete']],
      expect: { why: 'complete', at: 6 } },
  ];
  for (const c of cases) assert.deepEqual(await offerTime(c.steps), c.expect, c.name);
});
