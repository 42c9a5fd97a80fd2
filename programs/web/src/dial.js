// The offering side of the peer connection: an offer with every candidate
// (sent once gathering is done), sealed under "offer" with a fresh challenge;
// only an answer sealed under "answer" that echoes the challenge is taken.
import { roomToken } from './keys.js';
import { RelayConnection, RelayError, relayUrl as defaultRelayUrl } from './relay.js';
import { CHALLENGE_SIZE, openSignal, sealSignal } from './signal.js';

export const CHANNEL_LABEL = 'orvalis-pc-v1';
// The host gives a viewer's set-up as long as this, from its offer to the open channel.
export const SETUP_LIMIT_MS = 25000;
// A STUN server that never answers would hold gathering up for its whole
// retransmission time (about 40 s); past this the offer goes with what was found.
export const GATHER_LIMIT_MS = 5000;

export class DialError extends Error {
  constructor(message, reason) {
    super(message);
    this.reason = reason;
  }
}

function gatheringDone(pc) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const check = () => {
      if (pc.iceGatheringState === 'complete') resolve();
    };
    pc.addEventListener('icegatheringstatechange', check);
    pc.addEventListener('icecandidate', (e) => {
      if (!e.candidate) resolve();
    });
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

// Resolves to { pc, channel } with the channel open; `key` is the room's key
// (a stored CryptoKey or the pairing key's bytes). `onrelay` is told when the
// relay has let the page in, so that the wait for the host can be shown.
export async function dial({
  key, relayUrl = defaultRelayUrl(), stunHost, limitMs = SETUP_LIMIT_MS, onrelay = () => {},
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

    const gathered = gatheringDone(pc);
    await pc.setLocalDescription(await pc.createOffer());
    await Promise.race([gathered, new Promise((resolve) => setTimeout(resolve, Math.min(GATHER_LIMIT_MS, left())))]);
    const challenge = crypto.getRandomValues(new Uint8Array(CHALLENGE_SIZE));
    const offer = await sealSignal(key, 'offer', { challenge, type: 'offer', sdp: pc.localDescription.sdp });

    relay = await relayJoined;
    onrelay();
    relay.send(offer);
    const answer = await openSignal(key, 'answer', await relay.next(left()));
    if (answer.type !== 'answer') throw new DialError('expected answer', 'protocol');
    if (answer.challenge.some((b, i) => b !== challenge[i])) throw new DialError('challenge mismatch', 'protocol');
    await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
    await within(opened, left(), 'the direct connection did not open in time');
    return { pc, channel };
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
