// One viewer's sharing session: the handshake, then frames paced by acks.
#include <algorithm>
#include <optional>

#include "core/guard.h"
#include "core/random.h"
#include "core/unicode_props.h"
#include "core/utf8.h"
#include "session/rate_controller.h"
#include "session/session.h"

#include "link/framing.h"

namespace orvalis {
namespace {

using TimePoint = SessionClock::time_point;
using Duration = TimePoint::duration;

constexpr std::size_t kMaxNameBytes = 128;
constexpr std::string_view kFallbackName = "Orvalis";
constexpr std::size_t kDeviceKeySize = 32;

bool isLatin1Control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Ticks on a fixed grid of periods from the start and holds at most one
// pending tick: ticks that pass while the session is busy are dropped.
class Ticker {
 public:
  Ticker(TimePoint start, Duration period)
      : period_(std::max(period, Duration{1})), start_(start), next_(start_ + period_) {}

  TimePoint next() const { return next_; }
  bool due(TimePoint now) const { return now >= next_; }
  // Takes the pending tick; the next one is the first grid point after `now`.
  void take(TimePoint now) { next_ = start_ + ((now - start_) / period_ + 1) * period_; }

 private:
  Duration period_;
  TimePoint start_;
  TimePoint next_;
};

// Runs the handshake up to the ready message, which is sent last. `video` is
// set when the hello asks for the one codec the link's video track carries;
// any other value of the field is ignored and the viewer gets frames.
Status handshake(Link& link, const std::string& hostName, bool pairing, const SaveCallback& save, bool& video) {
  auto hello = link.next();
  if (!hello || hello->Kind != "hello") return fail("missing hello");
  video = link.video() && hello->Video == kVideoCodecVp8;

  Event welcome{.Kind = "welcome", .Name = cleanName(hostName)};
  if (pairing) {
    welcome.Key.resize(kDeviceKeySize);
    if (auto drawn = randomBytes(welcome.Key); !drawn) return drawn;
  }
  if (auto sent = link.Send(welcome); !sent) return sent;

  auto saved = link.next();
  if (!saved || saved->Kind != "saved") return fail("viewer did not save");
  if (pairing) {
    if (auto stored = save(cleanName(hello->Name), welcome.Key); !stored) return stored;
  }
  return link.Send({.Kind = "ready"});
}

// Sends one frame front to back as tag-1 chunks closed by a tag-2 chunk.
Status sendFrame(Link& link, std::span<const std::uint8_t> frame) {
  Bytes message;
  message.reserve(kChunkSize + 1);
  while (!frame.empty()) {
    const std::size_t size = std::min(frame.size(), kChunkSize);
    const bool last = size == frame.size();
    message.assign(1, last ? kTagLastChunk : kTagChunk);
    message.insert(message.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(size));
    if (auto sent = link.send(message); !sent) return sent;
    frame = frame.subspan(size);
  }
  return {};
}

// One event of the viewer while streaming; an ack restarts the deadline.
void handleEvent(const Event& event, Desktop& desktop, SessionClock::time_point now, TimePoint& lastAck,
                 bool& frameInFlight) {
  if (event.Kind == "ack") {
    lastAck = now;
    frameInFlight = false;
  } else if (event.Kind == "release") {
    desktop.Release();
  } else {
    desktop.Input(event);
  }
}

Duration framePeriod(int fps) {
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(1)) / std::max(fps, 1);
}

// The screen as video: a picture on each tick of the frame rate the rate
// controller allows, but none while the screen is still, except a refresh now
// and then. The viewer acks now and then to show that it is there; the same
// deadline as for frames applies.
Status streamVideo(Link& link, Desktop& desktop, VideoTrack& video) {
  auto lastAck = link.now();
  RateController rate(lastAck);
  auto target = rate.target();
  video.setRate({.bitsPerSecond = target.bitsPerSecond});
  Ticker ticker(lastAck, framePeriod(target.framesPerSecond));
  auto nextFeedback = lastAck + link.timing().videoFeedback;
  std::optional<TimePoint> lastPush;
  bool unusedInFlight = false;

  for (;;) {
    if (link.Done()->ended()) return {};
    if (const auto now = link.now(); ticker.due(now)) {
      ticker.take(now);
      if (now - lastAck > link.timing().ackDeadline) return fail("viewer stopped responding");
      if (now >= nextFeedback) {
        nextFeedback = now + link.timing().videoFeedback;
        if (auto feedback = video.feedback()) {
          const auto next = rate.onFeedback(now, *feedback);
          if (next.bitsPerSecond != target.bitsPerSecond) video.setRate({.bitsPerSecond = next.bitsPerSecond});
          if (next.framesPerSecond != target.framesPerSecond) ticker = Ticker(now, framePeriod(next.framesPerSecond));
          target = next;
        }
      }
      auto picture = desktop.Picture();
      if (!picture) return fail("desktop capture unavailable");
      if (picture->unchanged && lastPush && now - *lastPush < link.timing().videoRefresh) continue;
      if (auto pushed = video.push(picture->rgba, picture->width, picture->height); !pushed) {
        if (link.Done()->ended()) return {};
        return pushed;
      }
      lastPush = now;
      continue;
    }

    auto popped = link.nextMessage(ticker.next());
    if (popped.end == WaitEnd::timedOut) continue;
    if (popped.end == WaitEnd::scopeEnded || link.Done()->ended()) return {};
    auto event = decode(*popped.item);
    if (!event) return fail(event.error());
    handleEvent(*event, desktop, link.now(), lastAck, unusedInFlight);
  }
}

}  // namespace

std::string cleanName(std::string_view name) {
  std::string clean;
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t cp = decodeUtf8(name, pos);
    if (isLatin1Control(cp) || isFormatCharacterOfUnicode13(cp)) continue;
    appendUtf8(clean, cp);
  }
  // A long name is replaced whole, never cut: a cut could mislead.
  if (clean.empty() || clean.size() > kMaxNameBytes) return std::string(kFallbackName);
  return clean;
}

Status Share(Link& link, const std::string& hostName, bool pairing, const SaveCallback& save, Desktop& desktop) {
  CleanupStack cleanup;
  cleanup.add([&link] { link.Close(); });

  bool video = false;
  if (auto ready = handshake(link, hostName, pairing, save, video); !ready) return ready;
  cleanup.add([&desktop] {
    desktop.Release();
    desktop.Idle();
  });
  if (video) return streamVideo(link, desktop, *link.video());

  auto lastAck = link.now();
  Ticker ticker(lastAck, link.timing().tick);
  bool frameInFlight = false;

  for (;;) {
    if (link.Done()->ended()) return {};
    // A due tick goes first, so that a stream of input cannot starve the
    // ack deadline or the frames.
    if (const auto now = link.now(); ticker.due(now)) {
      ticker.take(now);
      if (now - lastAck > link.timing().ackDeadline) return fail("viewer stopped responding");
      if (frameInFlight) continue;
      auto frame = desktop.Frame();
      if (!frame || frame->empty() || frame->size() > kMaxFrame) return fail("desktop capture unavailable");
      if (auto sent = sendFrame(link, *frame); !sent) {
        // A viewer that closes the channel while a frame goes out has left,
        // which is no failure of the session.
        if (link.Done()->ended()) return {};
        return sent;
      }
      frameInFlight = true;
      continue;
    }

    auto popped = link.nextMessage(ticker.next());
    if (popped.end == WaitEnd::timedOut) continue;
    if (popped.end == WaitEnd::scopeEnded || link.Done()->ended()) return {};

    auto event = decode(*popped.item);
    if (!event) return fail(event.error());
    handleEvent(*event, desktop, link.now(), lastAck, frameInFlight);
  }
}

}  // namespace orvalis
