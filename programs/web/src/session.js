// One session over the open channel: hello, welcome, saved, ready; then the
// frames, each acknowledged as soon as its last chunk is in, and the input
// events of the page.
import { decodeEvent, encodeMessage, TAG_EVENT } from './event.js';
import { FrameAssembler } from './frames.js';

const MESSAGE_WAIT_MS = 15000;
// While streaming the host sends a frame at least every few ticks; this long
// without any message means the link is gone even if nothing said so.
const SILENCE_LIMIT_MS = 15000;
const KEY_SIZE = 32;

export class SessionError extends Error {
  constructor(message, reason = 'protocol') {
    super(message);
    // "protocol", or "turned away": the host closed the link before its welcome,
    // as it does while it serves another viewer or its sharing is paused.
    this.reason = reason;
  }
}

export class Session {
  constructor({ pc, channel }) {
    this.pc = pc;
    this.channel = channel;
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
    this.send({ kind: 'hello', name: deviceName });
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
    this.watchdog = setInterval(() => {
      if (performance.now() - this.lastHeard > SILENCE_LIMIT_MS) this.end('the host stopped sending');
    }, 1000);
    // Chunks that came in with the ready, before streaming was noted.
    const early = this.queue.filter((m) => m[0] !== TAG_EVENT);
    this.queue = [];
    for (const message of early) this.received(message);
    return welcome.name;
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
    clearInterval(this.watchdog);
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
