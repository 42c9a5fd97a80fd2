// orvalis-viewer: the viewer's side of the protocol on the command line. Joins
// the room as "viewer", dials the host, runs the handshake (pairing when given
// a phrase), acknowledges every frame and can send input events.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/scope.h"
#include "clock_stamp.h"
#include "jpeg_stamp.h"
#include "key_file.h"
#include "options.h"
#include "link/frame_assembler.h"
#include "pairing/phrase.h"
#include "link/route.h"
#include "link/viewer_link.h"

namespace orvalis::viewer {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kMessageWait = 15s;

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

int failed(const std::string& why) {
  std::fprintf(stderr, "orvalis-viewer: %s\n", why.c_str());
  return 1;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

// The next event of the handshake, of exactly `kind`.
orvalis::Result<orvalis::Event> expect(orvalis::ViewerLink& link, const std::string& kind) {
  auto message = link.receive(kMessageWait);
  if (!message) return orvalis::fail("no " + kind + " from the host: " + message.error().text);
  auto event = orvalis::decode(*message);
  if (!event) return orvalis::fail("invalid " + kind + " from the host: " + event.error().text);
  if (event->Kind != kind) return orvalis::fail("expected " + kind + ", got \"" + event->Kind + "\"");
  return event;
}

// The decoded pictures of video mode, handed over from the decoder's thread:
// when each came, and the age of the clock stamp it carried, if any.
class VideoPictures {
 public:
  void add(const orvalis::DecodedPicture& picture) {
    const auto now = Clock::now();
    const auto stamp = readStamp(picture.rgba, picture.width, picture.height);
    std::lock_guard lock(mutex_);
    times_.push_back(now);
    if (stamp) agesMs_.push_back(stampAge(*stamp, stampNow()));
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return times_.size();
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }
  std::vector<double> agesMs() {
    std::lock_guard lock(mutex_);
    return agesMs_;
  }

 private:
  static std::uint32_t stampNow() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
  }

  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
  std::vector<double> agesMs_;
};

// Sends each line of the input file as one event message, in order.
void sendInput(orvalis::ViewerLink& link, const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "orvalis-viewer: cannot read %s\n", path.c_str());
    return;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    orvalis::Bytes message{orvalis::kTagEvent};
    message.insert(message.end(), line.begin(), line.end());
    if (!link.send(message)) return;
  }
}

// Video mode: counts the decoded pictures, acks once a second (the host's
// sign that the viewer is there) and prints the second's figures, until
// --frames pictures have come or the host ends the session. Returns a frame
// chunk if the host sends frames instead, nothing once done.
orvalis::Result<std::optional<orvalis::Bytes>> receiveVideo(orvalis::ViewerLink& link, const Options& options,
                                                            VideoPictures& pictures, Clock::time_point started) {
  const auto begun = Clock::now();
  auto nextSecond = begun + 1s;
  std::size_t countBefore = 0;
  std::uint64_t bytesBefore = link.peer().videoBytesReceived();
  const std::uint64_t bytesAtStart = bytesBefore;

  while (options.frames == 0 || static_cast<long>(pictures.count()) < options.frames) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextSecond - Clock::now());
    auto message = link.receive(std::max(wait, std::chrono::milliseconds(1)));
    if (message && (*message)[0] != orvalis::kTagEvent) return std::optional<orvalis::Bytes>(std::move(*message));
    if (!message && message.error().text != "timed out") {
      if (pictures.count() == 0) return orvalis::fail("the session ended before any picture: " + message.error().text);

      break;
    }
    if (Clock::now() < nextSecond) continue;
    nextSecond += 1s;
    if (auto acked = link.Send({.Kind = "ack"}); !acked) return orvalis::fail("cannot ack: " + acked.error().text);
    const auto count = pictures.count();
    const auto bytes = link.peer().videoBytesReceived();
    std::printf("video pictures=%zu fps=%zu kbit_s=%.0f\n", count, count - countBefore,
                static_cast<double>(bytes - bytesBefore) * 8 / 1000);
    countBefore = count;
    bytesBefore = bytes;
  }
  const auto times = pictures.times();
  const auto ages = pictures.agesMs();
  std::vector<double> gapsMs;
  for (std::size_t i = 1; i < times.size(); ++i) gapsMs.push_back(millisecondsBetween(times[i - 1], times[i]));
  const double seconds = times.size() > 1 ? std::chrono::duration<double>(times.back() - times.front()).count() : 0;
  const double fps = seconds > 0 ? static_cast<double>(times.size() - 1) / seconds : 0;
  const double kbits =
      static_cast<double>(link.peer().videoBytesReceived() - bytesAtStart) * 8 / 1000 /
      std::max(std::chrono::duration<double>(Clock::now() - begun).count(), 0.001);
  const auto stalls = std::ranges::count_if(gapsMs, [](double gap) { return gap > 500; });
  // How often the receiver asked for lost packets again and for key frames.
  const auto requests = link.peer().videoRequestsSent().value_or(orvalis::VideoRequests{});
  std::printf(
      "summary frames=%zu fps=%.1f p50_ms=%.1f p99_ms=%.1f first_frame_ms=%.1f max_gap_ms=%.1f "
      "stalls_over_500ms=%td kbit_s=%.0f stamped=%zu nacks_sent=%llu key_frame_requests=%llu\n",
      times.size(), fps, percentile(ages, 0.5), percentile(ages, 0.99),
      times.empty() ? 0.0 : millisecondsBetween(started, times.front()),
      gapsMs.empty() ? 0.0 : std::ranges::max(gapsMs), stalls, kbits, ages.size(),
      static_cast<unsigned long long>(requests.nacks), static_cast<unsigned long long>(requests.keyFrames));
  std::fflush(stdout);
  return std::optional<orvalis::Bytes>();
}

int run(const Options& options, Clock::time_point started) {
  orvalis::SecretBytes key;
  bool pairing = !options.phrase.empty();
  if (pairing) {
    auto derived = orvalis::PhraseKey(options.phrase);
    if (!derived) return failed("invalid phrase");
    key = std::move(*derived);
  } else {
    auto read = readKeyFile(options.keyFile);
    if (!read) return failed(read.error().text);
    key.assign(read->begin(), read->end());
  }

  orvalis::Route route;
  route.URL = options.relay;
  route.STUN = options.stun;
  route.STUNHost = options.stunHost.empty() ? orvalis::rendezvous().STUNHost : options.stunHost;

  auto root = orvalis::Scope::root();
  auto setUp = root->childWithTimeout(options.timeout);
  auto relay = route.socket(setUp, key, "viewer");
  if (!relay) return failed("cannot join the relay room: " + relay.error().text);
  const auto joined = Clock::now();
  // The link lives under the root scope: the time limit bounds only joining
  // and dialling, not the session that follows.
  auto peer = orvalis::peerOptions(setUp, route.STUN, route.STUNHost);
  if (!peer) return failed("cannot look up the STUN server: " + peer.error().text);
  orvalis::DialMarks marks;
  auto pictures = std::make_shared<VideoPictures>();
  std::function<void(const orvalis::DecodedPicture&)> onPicture;
  if (options.video) onPicture = [pictures](const orvalis::DecodedPicture& picture) { pictures->add(picture); };
  auto dialed = orvalis::ViewerLink::Dial(
      root, **relay, key, *peer, std::min<std::chrono::milliseconds>(options.timeout, route.timing.connectLimit),
      &marks, onPicture);
  const auto opened = Clock::now();
  (*relay)->closeNow();
  if (!dialed) return failed("cannot connect to the host: " + dialed.error().text);
  auto link = *dialed;

  if (auto sent = link->Send({.Kind = "hello", .Name = options.name, .Video = options.video ? "vp8" : ""}); !sent) {
    return failed("cannot send hello: " + sent.error().text);
  }
  auto welcome = expect(*link, "welcome");
  if (!welcome) return failed(welcome.error().text);
  std::printf("welcome from %s\n", welcome->Name.c_str());
  if (pairing) {
    if (welcome->Key.size() != 32) return failed("the welcome carries no device key");
    if (auto saved = writeKeyFile(options.keyOut, welcome->Key); !saved) return failed(saved.error().text);
    std::printf("paired, device key saved to %s\n", options.keyOut.c_str());
  }
  if (auto sent = link->Send({.Kind = "saved"}); !sent) return failed("cannot send saved: " + sent.error().text);
  if (auto ready = expect(*link, "ready"); !ready) return failed(ready.error().text);
  const auto ready = Clock::now();
  std::fflush(stdout);

  std::jthread input;
  if (!options.input.empty()) input = std::jthread([&link, path = options.input] { sendInput(*link, path); });

  // A frame chunk that came in video mode: the host answered without video.
  std::optional<orvalis::Bytes> pending;
  if (options.video) {
    auto streamed = receiveVideo(*link, options, *pictures, started);
    if (!streamed) return failed(streamed.error().text);
    if (!*streamed) {
      if (input.joinable()) input.join();
      link->Close();
      return 0;
    }
    pending = std::move(**streamed);
    std::printf("the host sends frames, not video\n");
  }

  orvalis::FrameAssembler assembler;
  std::vector<double> frameMs;
  std::vector<double> gapsMs;  // between one frame's completion and the next's
  Clock::time_point frameStart, firstEnd, lastEnd;
  double firstFrameMs = 0;
  std::vector<double> stampAgesMs;  // frames that carry a clock stamp: its age once complete
  while (options.frames == 0 || static_cast<long>(frameMs.size()) < options.frames) {
    auto message = pending ? orvalis::Result<orvalis::Bytes>(std::move(*pending)) : link->receive(kMessageWait);
    pending.reset();
    if (!message) {
      if (options.frames == 0 && message.error().text == "closed" && !frameMs.empty()) break;
      return failed("the session ended after " + std::to_string(frameMs.size()) + " frames: " + message.error().text);
    }
    if ((*message)[0] == orvalis::kTagEvent) continue;
    if (!assembler.inFrame()) frameStart = Clock::now();
    auto added = assembler.add(*message);
    if (!added) return failed(added.error().text);
    if (!*added) continue;
    auto end = Clock::now();
    if (auto stamp = jpegStamp(**added)) {
      const auto nowMs = static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end.time_since_epoch()).count());
      stampAgesMs.push_back(stampAge(*stamp, nowMs));
    }
    if (auto acked = link->Send({.Kind = "ack"}); !acked) return failed("cannot ack: " + acked.error().text);
    if (frameMs.empty()) {
      firstEnd = end;
      firstFrameMs = millisecondsBetween(started, end);
      if (options.timings) {
        std::printf(
            "setup relay_ms=%.1f offer_sent_ms=%.1f answer_ms=%.1f open_ms=%.1f ready_ms=%.1f first_frame_ms=%.1f\n",
            millisecondsBetween(started, joined), millisecondsBetween(started, marks.offerSent),
            millisecondsBetween(started, marks.answered), millisecondsBetween(started, opened),
            millisecondsBetween(started, ready), firstFrameMs);
      }
    }
    if (!frameMs.empty()) gapsMs.push_back(millisecondsBetween(lastEnd, end));
    lastEnd = end;
    frameMs.push_back(millisecondsBetween(frameStart, end));
    std::printf("frame %zu bytes=%zu ms=%.1f\n", frameMs.size(), (*added)->size(), frameMs.back());
    if (!options.outDir.empty()) {
      std::ofstream out(options.outDir + "/frame-" + std::to_string(frameMs.size()) + ".jpg", std::ios::binary);
      out.write(reinterpret_cast<const char*>((*added)->data()), static_cast<std::streamsize>((*added)->size()));
    }
  }
  if (input.joinable()) input.join();
  // Frames per second over the intervals between completed frames.
  double seconds = std::chrono::duration<double>(lastEnd - firstEnd).count();
  double fps = seconds > 0 ? static_cast<double>(frameMs.size() - 1) / seconds : 0;
  // A stall: the screen stood still for half a second or more while streaming.
  const auto stalls = std::ranges::count_if(gapsMs, [](double gap) { return gap > 500; });
  const double maxGapMs = gapsMs.empty() ? 0 : std::ranges::max(gapsMs);
  std::printf(
      "summary frames=%zu fps=%.1f p50_ms=%.1f p99_ms=%.1f first_frame_ms=%.1f max_gap_ms=%.1f "
      "stalls_over_500ms=%td stamp_p50_ms=%.1f stamp_p99_ms=%.1f stamped=%zu\n",
      frameMs.size(), fps, percentile(frameMs, 0.5), percentile(frameMs, 0.99), firstFrameMs, maxGapMs, stalls,
      percentile(stampAgesMs, 0.5), percentile(stampAgesMs, 0.99), stampAgesMs.size());
  std::fflush(stdout);
  link->Close();
  return 0;
}

}  // namespace
}  // namespace orvalis::viewer

int main(int argc, char** argv) {
  auto started = orvalis::viewer::Clock::now();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool help = false;
  auto options = orvalis::viewer::parseOptions(argc, argv, help);
  if (!options) return help ? 0 : 2;
  for (long session = 0; session < options->sessions; ++session) {
    if (session > 0) started = orvalis::viewer::Clock::now();
    if (int code = orvalis::viewer::run(*options, started); code != 0) return code;
  }
  return 0;
}
