// The offering side of the peer connection: an offer with the candidates
// gathered by the time it goes (no candidate follows it), sealed under
// "offer" with a fresh challenge; only an answer sealed under "answer" that
// echoes the challenge is taken.
import { roomToken } from './keys.js';
import { RelayConnection, RelayError, relayUrl as defaultRelayUrl } from './relay.js';
import { CHALLENGE_SIZE, openSignal, sealSignal } from './signal.js';
import { answerSendsVp8, keepVp8InOffer, vp8Only } from './video.js';

export const CHANNEL_LABEL = 'orvalis-pc-v1';
// The host gives a viewer's set-up as long as this, from its offer to the open channel.
export const SETUP_LIMIT_MS = 25000;
// A host that listens for this device answers the offer within its own set-up
// (a second or so, three more when its listener is between two relay
// connections); one that does not listen (offline, paused, or it removed this
// device) never does, and the page says so after this much rather than the 25 s.
export const ANSWER_LIMIT_MS = 10000;
// A STUN server that never answers would hold gathering up for its whole
// retransmission time (about 40 s); past this the offer goes with what was found.
export const GATHER_LIMIT_MS = 5000;
// A STUN name often has an address that does not answer (an IPv6 address the
// network cannot reach), and gathering then ends only with that request's
// time-out. The answers of the servers that do answer come within a round trip
// of each other, so the offer goes this long after the first address learnt
// from a STUN server...
export const GATHER_SETTLE_MS = 200;
// ...or, when no STUN server answers at all, this long after the first
// candidate, with the interfaces' own addresses only.
export const GATHER_UNANSWERED_MS = 1500;

export class DialError extends Error {
  constructor(message, reason) {
    super(message);
    this.reason = reason;
  }
}

function reflexive(candidate) {
  return (candidate.type ?? / typ (\w+)/.exec(candidate.candidate ?? '')?.[1]) === 'srflx';
}

// Resolves, with why, once the offer may go: "complete" when gathering has
// ended, "settled" a short while after the first address from a STUN server,
// "unanswered" when no STUN server has answered well after the first
// candidate, "limit" at `limitMs`. Listens from the call on, so it is called
// before the local description is applied. `timers` is setTimeout and
// clearTimeout, or a test's own clock.
export function offerCandidates(pc, {
  limitMs = GATHER_LIMIT_MS, settleMs = GATHER_SETTLE_MS, unansweredMs = GATHER_UNANSWERED_MS, timers = globalThis,
} = {}) {
  return new Promise((resolve) => {
    const pending = [];
    const after = (ms, why) => pending.push(timers.setTimeout(() => finish(why), ms));
    let first = false;
    let settling = false;
    const onState = () => {
      if (pc.iceGatheringState === 'complete') finish('complete');
    };
    const onCandidate = (e) => {
      if (!e.candidate) {
        finish('complete');
        return;
      }
      if (!first) {
        first = true;
        after(unansweredMs, 'unanswered');
      }
      if (!settling && reflexive(e.candidate)) {
        settling = true;
        after(settleMs, 'settled');
      }
    };
    function finish(why) {
      for (const timer of pending) timers.clearTimeout(timer);
      pc.removeEventListener('icegatheringstatechange', onState);
      pc.removeEventListener('icecandidate', onCandidate);
      resolve(why);
    }
    pc.addEventListener('icegatheringstatechange', onState);
    pc.addEventListener('icecandidate', onCandidate);
    after(limitMs, 'limit');
    onState();
  });
}

function within(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new DialError(what, 'timed out')), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// A receive-only video section that offers VP8 alone; the receiver.
function offerVideo(pc) {
  const transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
  const codecs = vp8Only(globalThis.RTCRtpReceiver?.getCapabilities?.('video')?.codecs ?? []);
  if (codecs.length && transceiver.setCodecPreferences) {
    try {
      transceiver.setCodecPreferences(codecs);
    } catch {
      // The offer is cut down to VP8 instead.
    }
  }
  return transceiver.receiver;
}

// Resolves to { pc, channel, video } with the channel open; `key` is the room's
// key (a stored CryptoKey or the pairing key's bytes). `onrelay` is told when
// the relay has let the page in, so that the wait for the host can be shown.
// With `video` the offer asks for the screen as VP8; `video` of the result is
// then the receiver of that track when the host's answer sends it, else null.
export async function dial({
  key, relayUrl = defaultRelayUrl(), stunHost, limitMs = SETUP_LIMIT_MS, onrelay = () => {}, onoffer = () => {},
  answerLimitMs = ANSWER_LIMIT_MS, video = false,
}) {
  const started = performance.now();
  const left = () => Math.max(0, limitMs - (performance.now() - started));
  const token = await roomToken(key);
  const relayJoined = RelayConnection.open(relayUrl, token, limitMs);
  relayJoined.catch(() => {});

  const pc = new RTCPeerConnection({ iceServers: stunHost ? [{ urls: `stun:${stunHost}:3478` }] : [] });
  let relay = null;
  try {
    const channel = pc.createDataChannel(CHANNEL_LABEL, { negotiated: true, id: 0 });
    channel.binaryType = 'arraybuffer';
    const opened = new Promise((resolve, reject) => {
      channel.onopen = resolve;
      channel.onclose = () => reject(new DialError('the connection closed', 'closed'));
      pc.addEventListener('connectionstatechange', () => {
        if (pc.connectionState === 'failed') reject(new DialError('no direct connection to the host', 'failed'));
      });
    });
    opened.catch(() => {});

    const receiver = video ? offerVideo(pc) : null;
    const gathered = offerCandidates(pc, { limitMs: Math.min(GATHER_LIMIT_MS, left()) });
    const local = await pc.createOffer();
    await pc.setLocalDescription(video ? { type: 'offer', sdp: keepVp8InOffer(local.sdp) } : local);
    const why = await gathered;
    onoffer({ why, gathering: pc.iceGatheringState, waitedMs: performance.now() - started });
    const challenge = crypto.getRandomValues(new Uint8Array(CHALLENGE_SIZE));
    const offer = await sealSignal(key, 'offer', { challenge, type: 'offer', sdp: pc.localDescription.sdp });

    relay = await relayJoined;
    onrelay();
    relay.send(offer);
    const answer = await openSignal(key, 'answer', await relay.next(Math.min(left(), answerLimitMs)));
    if (answer.type !== 'answer') throw new DialError('expected answer', 'protocol');
    if (answer.challenge.some((b, i) => b !== challenge[i])) throw new DialError('challenge mismatch', 'protocol');
    await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
    await within(opened, left(), 'the direct connection did not open in time');
    return { pc, channel, video: receiver && answerSendsVp8(answer.sdp) ? receiver : null };
  } catch (e) {
    pc.close();
    if (e instanceof RelayError || e instanceof DialError) throw e;
    if (e.message === 'message authentication failed') throw new DialError('the answer is not from this host', 'protocol');
    throw new DialError(e.message || String(e), 'failed');
  } finally {
    relay?.close();
    relayJoined.then((r) => r.close(), () => {});
  }
}
