// One session over the open channel: hello, welcome, saved, ready; then the
// frames, each acknowledged as soon as its last chunk is in, and the input
// events of the page. In video mode the screen comes on the video track
// instead, and an ack each second shows the host that the page is there.
import { decodeEvent, encodeMessage, TAG_EVENT } from './event.js';
import { FrameAssembler } from './frames.js';
import { VIDEO_CODEC } from './video.js';

const MESSAGE_WAIT_MS = 15000;
// While streaming the host sends a frame at least every few ticks; this long
// without any message means the link is gone even if nothing said so.
const SILENCE_LIMIT_MS = 15000;
const KEY_SIZE = 32;
// The host drops a viewer in video mode that has not acked for 12 s.
export const VIDEO_ACK_EVERY_MS = 1000;

export class SessionError extends Error {
  constructor(message, reason = 'protocol') {
    super(message);
    // "protocol", or "turned away": the host closed the link before its welcome,
    // as it does while it serves another viewer or its sharing is paused.
    this.reason = reason;
  }
}

// The received-so-far counters of a video receiver's statistics.
async function videoCounters(receiver) {
  const counters = { packets: 0, bytes: 0, frames: 0 };
  for (const report of (await receiver.getStats()).values()) {
    if (report.type !== 'inbound-rtp') continue;
    counters.packets += report.packetsReceived ?? 0;
    counters.bytes += report.bytesReceived ?? 0;
    counters.frames += report.framesDecoded ?? 0;
  }
  return counters;
}

export class Session {
  // `video`: the receiver of the host's video track when its answer sends one.
  // `timers`: setInterval and clearInterval, or a test's own.
  constructor({ pc, channel, video = null }, { timers = globalThis } = {}) {
    this.pc = pc;
    this.channel = channel;
    this.video = video;
    this.timers = timers;
    this.videoMode = false;
    this.videoSamples = [];
    this.queue = [];
    this.waiting = null;
    this.over = false;
    this.streaming = false;
    this.assembler = new FrameAssembler();
    this.onframe = null;   // (jpegBytes) => void
    this.onended = null;   // (why) => void
    this.stats = { frames: [], bytes: [], latencyMs: 0, frameStart: 0 };
    channel.onmessage = (e) => this.received(new Uint8Array(e.data));
    channel.onclose = () => this.end('the connection closed');
    pc.addEventListener('connectionstatechange', () => {
      if (pc.connectionState === 'failed' || pc.connectionState === 'closed') this.end('the connection was lost');
    });
  }

  received(message) {
    if (this.over) return;
    this.lastHeard = performance.now();
    if (!this.streaming || message[0] === TAG_EVENT) {
      this.queue.push(message);
      const waiting = this.waiting;
      this.waiting = null;
      waiting?.();
      return;
    }
    const now = performance.now();
    if (!this.assembler.inFrame) this.stats.frameStart = now;
    this.stats.bytes.push([now, message.length]);
    let frame;
    try {
      frame = this.assembler.add(message);
    } catch {
      this.end('the host sent a broken frame');
      return;
    }
    if (!frame) return;
    // Frames after all: each is acked, as the host paces them by the acks.
    if (this.videoMode) this.leaveVideoMode();
    this.send({ kind: 'ack' });
    this.stats.latencyMs = now - this.stats.frameStart;
    this.stats.frames.push(now);
    this.onframe?.(frame);
  }

  async nextEvent(expected) {
    const deadline = performance.now() + MESSAGE_WAIT_MS;
    while (!this.queue.length && !this.over && performance.now() < deadline) {
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, deadline - performance.now());
        this.waiting = () => {
          clearTimeout(timer);
          resolve();
        };
      });
    }
    if (!this.queue.length) {
      if (this.over && expected === 'welcome') throw new SessionError('the host closed the connection at once', 'turned away');
      throw new SessionError(`no ${expected} from the host`);
    }
    let event;
    try {
      event = decodeEvent(this.queue.shift());
    } catch {
      throw new SessionError(`invalid ${expected} from the host`);
    }
    if (event.kind !== expected) throw new SessionError(`expected ${expected}, got "${event.kind}"`);
    return event;
  }

  // The handshake. When pairing, `save(name, key)` keeps the device key from
  // the welcome before the host is told it was saved.
  async start(deviceName, save) {
    this.send({ kind: 'hello', name: deviceName, video: this.video ? VIDEO_CODEC : '' });
    const welcome = await this.nextEvent('welcome');
    if (save) {
      if (welcome.key.length !== KEY_SIZE) throw new SessionError('the welcome carries no device key');
      await save(welcome.name, welcome.key);
    }
    this.send({ kind: 'saved' });
    await this.nextEvent('ready');
    this.streaming = true;
    this.streamingSince = performance.now();
    this.lastHeard ??= this.streamingSince;
    this.watchdog = this.timers.setInterval(() => {
      if (performance.now() - this.lastHeard > SILENCE_LIMIT_MS) this.end('the host stopped sending');
    }, 1000);
    if (this.video) {
      this.videoMode = true;
      this.keepalive = this.timers.setInterval(() => this.videoTick(), VIDEO_ACK_EVERY_MS);
    }
    // Chunks that came in with the ready, before streaming was noted.
    const early = this.queue.filter((m) => m[0] !== TAG_EVENT);
    this.queue = [];
    for (const message of early) this.received(message);
    return welcome.name;
  }

  // Each second in video mode: the ack, and the track's counters, which stand
  // for the host's messages in telling a live link from a silent one.
  videoTick() {
    if (!this.videoMode || this.over) return;
    this.send({ kind: 'ack' });
    videoCounters(this.video).then((counters) => {
      if (!this.videoMode || this.over) return;
      const now = performance.now();
      const last = this.videoSamples.at(-1);
      if (!last || counters.packets > last.packets) this.lastHeard = now;
      this.videoSamples.push({ at: now, ...counters });
      this.videoSamples = this.videoSamples.filter((s) => s.at >= now - 2000);
    }, () => {});
  }

  leaveVideoMode() {
    this.videoMode = false;
    this.timers.clearInterval(this.keepalive);
  }

  send(event) {
    if (this.over || this.channel.readyState !== 'open') return false;
    const message = encodeMessage(event);
    if (!message) return false;
    this.channel.send(message);
    return true;
  }

  // Frames a second and bytes a second over the last two seconds.
  rates(now = performance.now()) {
    if (this.videoMode) {
      const first = this.videoSamples[0];
      const last = this.videoSamples.at(-1);
      const span = last && last.at > first.at ? last.at - first.at : 0;
      if (!span) return { fps: 0, bytesPerSecond: 0, latencyMs: 0 };
      return {
        fps: ((last.frames - first.frames) * 1000) / span,
        bytesPerSecond: ((last.bytes - first.bytes) * 1000) / span,
        latencyMs: 0,
      };
    }
    const since = now - 2000;
    this.stats.frames = this.stats.frames.filter((t) => t >= since);
    this.stats.bytes = this.stats.bytes.filter(([t]) => t >= since);
    const bytes = this.stats.bytes.reduce((sum, [, n]) => sum + n, 0);
    // Over the two seconds, or over what there is of them at the start.
    const span = Math.max(1000, Math.min(2000, now - (this.streamingSince ?? now)));
    const frames = this.stats.frames.length;
    return { fps: (frames * 1000) / span, bytesPerSecond: (bytes * 1000) / span, latencyMs: this.stats.latencyMs };
  }

  end(why) {
    if (this.over) return;
    this.over = true;
    this.timers.clearInterval(this.watchdog);
    this.timers.clearInterval(this.keepalive);
    this.waiting?.();
    this.channel.onmessage = null;
    this.channel.onclose = null;
    this.pc.close();
    this.onended?.(why);
  }

  // Lets go of anything held, then leaves.
  close() {
    this.send({ kind: 'release' });
    this.end('disconnected');
  }
}
