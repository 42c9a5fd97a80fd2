import assert from 'node:assert/strict';
import { test } from 'node:test';

import { encodeMessage } from '../../programs/web/src/event.js';
import { Session } from '../../programs/web/src/session.js';
import {
  answerSendsVp8, keepVp8InOffer, saveVideoWanted, VIDEO_BY_DEFAULT, videoWanted, vp8Only,
} from '../../programs/web/src/video.js';

// The shape of a browser's offer with every video codec it knows: VP8 with its
// retransmission format, VP9, H.264, RED and FEC.
const BROWSER_OFFER = [
  'v=0',
  'o=- 1 2 IN IP4 127.0.0.1',
  's=-',
  't=0 0',
  'a=group:BUNDLE 0 1',
  'm=application 9 UDP/DTLS/SCTP webrtc-datachannel',
  'c=IN IP4 0.0.0.0',
  'a=mid:0',
  'a=sctp-port:5000',
  'm=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 102 125 127',
  'c=IN IP4 0.0.0.0',
  'a=mid:1',
  'a=recvonly',
  'a=rtcp-mux',
  'a=rtpmap:96 VP8/90000',
  'a=rtcp-fb:96 goog-remb',
  'a=rtcp-fb:96 nack',
  'a=rtcp-fb:96 nack pli',
  'a=rtpmap:97 rtx/90000',
  'a=fmtp:97 apt=96',
  'a=rtpmap:98 VP9/90000',
  'a=rtcp-fb:98 nack pli',
  'a=fmtp:98 profile-id=0',
  'a=rtpmap:99 rtx/90000',
  'a=fmtp:99 apt=98',
  'a=rtpmap:102 H264/90000',
  'a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f',
  'a=rtpmap:125 red/90000',
  'a=rtpmap:127 ulpfec/90000',
  'a=rtcp-fb:* transport-cc',
  '',
].join('\r\n');

test('the offer is cut down to VP8 in its video section and left whole elsewhere', () => {
  const cut = keepVp8InOffer(BROWSER_OFFER);
  const lines = cut.split('\r\n');
  assert.ok(lines.includes('m=video 9 UDP/TLS/RTP/SAVPF 96'), cut);
  for (const kept of ['a=rtpmap:96 VP8/90000', 'a=rtcp-fb:96 nack pli', 'a=recvonly', 'a=rtcp-fb:* transport-cc',
    'a=mid:1', 'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'a=sctp-port:5000']) {
    assert.ok(lines.includes(kept), kept);
  }
  for (const pt of ['97', '98', '99', '102', '125', '127']) {
    assert.ok(!lines.some((l) => l.startsWith(`a=rtpmap:${pt} `) || l.startsWith(`a=fmtp:${pt} `) ||
      l.startsWith(`a=rtcp-fb:${pt} `)), pt);
  }
  assert.ok(cut.endsWith('\r\n'));
  // Already VP8 alone, without VP8, or without video: unchanged.
  assert.equal(keepVp8InOffer(cut), cut);
  const withoutVp8 = BROWSER_OFFER.replace('a=rtpmap:96 VP8/90000', 'a=rtpmap:96 AV1/90000');
  assert.equal(keepVp8InOffer(withoutVp8), withoutVp8);
  const noVideo = BROWSER_OFFER.split('m=video')[0];
  assert.equal(keepVp8InOffer(noVideo), noVideo);
});

test('the codec preferences keep VP8 alone, whatever the case of its name', () => {
  const codecs = [
    { mimeType: 'video/VP8', clockRate: 90000 }, { mimeType: 'video/rtx', clockRate: 90000 },
    { mimeType: 'video/VP9', clockRate: 90000 }, { mimeType: 'video/vp8', clockRate: 90000, sdpFmtpLine: 'x' },
    { mimeType: 'video/H264', clockRate: 90000 },
  ];
  assert.deepEqual(vp8Only(codecs).map((c) => c.mimeType), ['video/VP8', 'video/vp8']);
});

test('only an answer with an active, send-only VP8 section brings video', () => {
  const answer = (media, direction, rtpmap = 'a=rtpmap:96 VP8/90000') =>
    ['v=0', 'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'a=mid:0', media, 'a=mid:1',
      ...(direction ? [`a=${direction}`] : []), rtpmap, ''].join('\r\n');
  const cases = [
    [answer('m=video 9 UDP/TLS/RTP/SAVPF 96', 'sendonly'), true],
    [answer('m=video 9 UDP/TLS/RTP/SAVPF 96', 'sendonly').replaceAll('\r\n', '\n'), true],
    [answer('m=video 9 UDP/TLS/RTP/SAVPF 96', 'sendonly', 'a=rtpmap:96 vp8/90000'), true],
    [answer('m=video 0 UDP/TLS/RTP/SAVPF 96', 'sendonly'), false],      // rejected section
    [answer('m=video 9 UDP/TLS/RTP/SAVPF 96', 'inactive'), false],
    [answer('m=video 9 UDP/TLS/RTP/SAVPF 96', 'sendrecv'), false],
    [answer('m=video 9 UDP/TLS/RTP/SAVPF 96', ''), false],             // no direction: send and receive
    [answer('m=video 9 UDP/TLS/RTP/SAVPF 97', 'sendonly'), false],      // VP8 not among the formats
    [answer('m=video 9 UDP/TLS/RTP/SAVPF 96', 'sendonly', 'a=rtpmap:96 VP9/90000'), false],
    [['v=0', 'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'a=mid:0', ''].join('\r\n'), false],
  ];
  for (const [sdp, sends] of cases) assert.equal(answerSendsVp8(sdp), sends, sdp);
});

test('the video setting: saved on or off, the default when unset or unreadable', () => {
  const memory = () => {
    const items = new Map();
    return { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, v) };
  };
  const store = memory();
  assert.equal(videoWanted(store), VIDEO_BY_DEFAULT);
  saveVideoWanted(store, true);
  assert.equal(videoWanted(store), true);
  saveVideoWanted(store, false);
  assert.equal(videoWanted(store), false);
  const broken = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('denied'); } };
  assert.equal(videoWanted(broken), VIDEO_BY_DEFAULT);
  saveVideoWanted(broken, true);
  assert.equal(videoWanted(null), VIDEO_BY_DEFAULT);
});

// A session over a scripted link, with the intervals run by the test.
function videoLink(receiver) {
  const sent = [];
  // As the host reads them: the JSON behind the tag, every member.
  const send = (m) => {
    assert.equal(m[0], 0);
    sent.push(JSON.parse(new TextDecoder().decode(m.subarray(1))));
  };
  const channel = { readyState: 'open', send, onmessage: null, onclose: null };
  const pc = { connectionState: 'connected', addEventListener() {}, close() { channel.readyState = 'closed'; } };
  const fromHost = (bytes) => channel.onmessage({ data: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length) });
  const intervals = new Map();
  let next = 1;
  const timers = {
    setInterval: (fn, ms) => { intervals.set(next, { fn, ms }); return next++; },
    clearInterval: (id) => intervals.delete(id),
  };
  return { link: { pc, channel, video: receiver }, timers, intervals, sent, fromHost };
}
const settle = () => new Promise((resolve) => setImmediate(resolve));

async function startedSession(receiver) {
  const scripted = videoLink(receiver);
  const session = new Session(scripted.link, { timers: scripted.timers });
  const started = session.start('B', null);
  scripted.fromHost(encodeMessage({ kind: 'welcome', name: 'Desk' }));
  await settle();
  scripted.fromHost(encodeMessage({ kind: 'ready' }));
  await started;
  return { session, ...scripted };
}

const kinds = (sent) => sent.map((e) => e.kind);

test('video mode: the hello asks for VP8, an ack goes each tick, the track counters keep the link alive', async () => {
  let counters = { packetsReceived: 10, bytesReceived: 5000, framesDecoded: 2 };
  const receiver = { getStats: async () => new Map([['in', { type: 'inbound-rtp', ...counters }], ['t', { type: 'transport' }]]) };
  const { session, sent, intervals } = await startedSession(receiver);
  assert.equal(sent[0].video, 'vp8');
  // The silence watchdog, then the ack ticks, well inside the host's 12 s.
  assert.equal(intervals.size, 2);
  const keepalive = [...intervals.values()].at(-1);
  assert.ok(keepalive.ms <= 6000, keepalive.ms);
  const before = sent.length;
  keepalive.fn();
  await settle();
  counters = { packetsReceived: 40, bytesReceived: 65000, framesDecoded: 32 };
  session.lastHeard = 0;
  keepalive.fn();
  await settle();
  assert.deepEqual(kinds(sent.slice(before)), ['ack', 'ack']);
  assert.ok(session.lastHeard > 0, 'new packets count as the host heard');
  const heard = session.lastHeard;
  keepalive.fn();
  await settle();
  assert.equal(session.lastHeard, heard, 'no new packets: nothing heard');
  assert.ok(session.rates().fps > 0);
  session.close();
  assert.equal(intervals.size, 0, 'every interval is stopped with the session');
});

test('frames where video was asked for: shown and acked one by one, the ack ticks stop', async () => {
  const receiver = { getStats: async () => new Map() };
  const { session, sent, intervals, fromHost } = await startedSession(receiver);
  assert.equal(intervals.size, 2);
  const frames = [];
  session.onframe = (f) => frames.push(Array.from(f));
  fromHost(Uint8Array.of(2, 9));
  assert.deepEqual(frames, [[9]]);
  assert.equal(sent.at(-1).kind, 'ack');
  assert.equal(intervals.size, 1, 'only the silence watchdog is left');
  session.close();
});

test('without a video track the hello asks for nothing and no ack ticks run', async () => {
  const { session, sent, intervals } = await startedSession(null);
  assert.equal(sent[0].video, undefined);
  assert.equal(intervals.size, 1);
  session.close();
});
