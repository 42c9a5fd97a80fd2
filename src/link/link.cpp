#include "link/link.h"

namespace orvalis {

Link::Link(std::shared_ptr<Channel> channel, ScopePtr done, SessionTiming timing)
    : channel_(std::move(channel)),
      done_(std::move(done)),
      timing_(timing),
      clock_(timing.clock ? *timing.clock : steadySessionClock()) {}

// A holder that forgot to close still releases the peer connection.
Link::~Link() { Close(); }

void Link::receive(bool binary, Bytes message) {
  if (!binary || message.empty() || message.size() > kMaxReceivedMessage) {
    stop();
    return;
  }
  if (done_->ended()) return;
  // The stack's task must never wait for the session: a reader that falls
  // 256 messages behind loses the link instead.
  if (!incoming_.tryPush(std::move(message))) stop();
}

Status Link::send(std::span<const std::uint8_t> message) {
  if (done_->ended()) return fail(done_->error());
  return channel_->send(message);
}

Status Link::Send(const Event& event) {
  auto message = encodeMessage(event);
  if (!message) return fail(message.error());
  return send(*message);
}

Result<Event> Link::next() {
  auto popped = nextMessage(now() + timing_.nextWait);
  switch (popped.end) {
    case WaitEnd::item: return decode(*popped.item);
    case WaitEnd::scopeEnded: return fail("closed");
    case WaitEnd::timedOut: break;
  }
  return fail("timed out");
}

BoundedQueue<Bytes>::Popped Link::nextMessage(SessionClock::time_point deadline) {
  return clock_.pop(incoming_, *done_, deadline);
}

void Link::Close() {
  stop();
  if (!closed_.exchange(true)) channel_->close();
}

}  // namespace orvalis
