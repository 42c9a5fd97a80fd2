// The viewer's relay connection as a page can make it: the room token and the
// role go in the subprotocol list, since a page cannot set request headers.

export const RELAY_PATH = '/direct/v1';
/* global ORVALIS_RELAY_URL */
// Set when the page was built to be served apart from the relay (build_settings.mjs).
const BUILT_RELAY_URL = typeof ORVALIS_RELAY_URL === 'string' ? ORVALIS_RELAY_URL : '';
const SUBPROTOCOL = 'orvalis-v1';
const CLOSE_NO_HOST = 1013;
// Another viewer is there: a page cannot read the status of a refused upgrade,
// so the relay lets it in and closes with this.
const CLOSE_VIEWER_THERE = 4409;

// The relay's WebSocket URL: the one built in, or the relay that served the page.
export function relayUrl() {
  return BUILT_RELAY_URL || `wss://${location.host}${RELAY_PATH}`;
}

export class RelayError extends Error {
  constructor(message, reason) {
    super(message);
    // "unreachable", "no host", "viewer there", "closed", "timed out" (the relay), "no answer" (the host)
    this.reason = reason;
  }
}

function closeError(code) {
  if (code === CLOSE_NO_HOST) return new RelayError('the host is not there', 'no host');
  if (code === CLOSE_VIEWER_THERE) return new RelayError('the host is already being viewed', 'viewer there');
  return new RelayError('the relay closed the connection', 'closed');
}

export class RelayConnection {
  // Resolves once the relay has let the viewer into the room of `token`.
  static open(url, token, limitMs) {
    return new Promise((resolve, reject) => {
      let socket;
      try {
        socket = new WebSocket(url, [SUBPROTOCOL, `bearer.${token}`, 'role.viewer']);
      } catch (e) {
        reject(new RelayError('cannot reach the relay', 'unreachable'));
        return;
      }
      socket.binaryType = 'arraybuffer';
      const timer = setTimeout(() => {
        socket.close();
        reject(new RelayError('the relay did not answer', 'timed out'));
      }, limitMs);
      socket.onopen = () => {
        clearTimeout(timer);
        resolve(new RelayConnection(socket));
      };
      socket.onclose = () => {
        clearTimeout(timer);
        reject(new RelayError('cannot reach the relay', 'unreachable'));
      };
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.messages = [];
    this.waiting = null;
    this.ended = null;
    socket.onmessage = (e) => {
      this.messages.push(new Uint8Array(e.data));
      this.wake();
    };
    socket.onclose = (e) => {
      this.ended = closeError(e.code);
      this.wake();
    };
  }

  wake() {
    const waiting = this.waiting;
    this.waiting = null;
    waiting?.();
  }

  send(bytes) {
    this.socket.send(bytes);
  }

  // The next message, within `limitMs`.
  async next(limitMs) {
    const deadline = performance.now() + limitMs;
    for (;;) {
      if (this.messages.length) return this.messages.shift();
      if (this.ended) throw this.ended;
      const left = deadline - performance.now();
      if (left <= 0) throw new RelayError('the host did not answer', 'no answer');
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiting = () => {
          clearTimeout(timer);
          resolve();
        };
      });
    }
  }

  close() {
    this.socket.onclose = null;
    this.socket.close();
  }
}
