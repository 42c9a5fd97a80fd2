// orvalis-bench signal [rounds]: time of reading one sealed offer (opening it
// and reading its JSON) for a plain offer and for offers whose member names
// repeat as often as one 8 KiB message allows, in each place the reader looks;
// then of reading the JSON alone with ten times as many repeats, where a reader
// linear in the message size takes ten times as long as in the row above it.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/support/memory_relay.h"
#include "pairing/keys.h"
#include "rendezvous/signal.h"
#include "registry.h"

namespace {

using Clock = std::chrono::steady_clock;

const orvalis::Bytes kKey(32, 0x2a);

orvalis::Bytes seal(const std::string& json) {
  const std::array<std::uint8_t, orvalis::kNonceSize> nonce{};
  orvalis::Bytes message(nonce.begin(), nonce.end());
  const orvalis::Bytes sealed = orvalis::box(kKey, "offer").seal(nonce, orvalis::asBytes(json));
  message.insert(message.end(), sealed.begin(), sealed.end());
  return message;
}

// `open`, then `member` again and again (comma-separated) while the text stays
// within `limit` bytes, then `close`.
std::string repeated(const std::string& open, const std::string& member, const std::string& close, std::size_t limit,
                     std::size_t& count) {
  std::string json = open;
  for (count = 0; json.size() + member.size() + 1 + close.size() <= limit; ++count) {
    if (count > 0) json += ',';
    json += member;
  }
  return json + close;
}

struct Row {
  std::string name;
  std::string json;
  std::size_t repeats = 0;
};

std::vector<Row> rows(std::size_t limit) {
  std::vector<Row> out;
  orvalis::signal offer;
  offer.Description = {orvalis::SdpType::offer, "v=0\r\n" + std::string(1500, 'a') + "\r\n"};
  out.push_back({"plain offer", orvalis::writeSignalJson(offer), 0});
  const std::pair<const char*, std::array<std::string, 3>> shapes[] = {
      {"repeated unknown name", {"{", R"("a":0)", "}"}},
      {"repeated Challenge", {"{", R"("Challenge":[1])", "}"}},
      {"repeated Description", {"{", R"("Description":{})", "}"}},
      {"repeated sdp", {R"({"Description":{)", R"("sdp":"")", "}}"}},
      {"repeated name inside ignored member", {R"({"x":{)", R"("a":0)", "}}"}},
  };
  for (const auto& [name, parts] : shapes) {
    Row row{name, {}, 0};
    row.json = repeated(parts[0], parts[1], parts[2], limit, row.repeats);
    out.push_back(std::move(row));
  }
  return out;
}

double microsPerRead(int rounds, auto&& read) {
  double best = 1e300;
  for (int r = 0; r < 5; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      if (!read()) std::abort();
    }
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds);
  }
  return best;
}

int runSignal(int argc, char** argv) {
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 200;
  const auto scope = orvalis::Scope::root();
  const std::size_t largestJson = orvalis::kMaxRelayMessage - orvalis::kNonceSize - orvalis::kTagSize;
  for (const auto& row : rows(largestJson)) {
    const orvalis::Bytes message = seal(row.json);
    const double us = microsPerRead(rounds, [&] {
      orvalis::testing::MemoryRelay relay;
      relay.deliver(message);
      return orvalis::readSignal(scope, relay, kKey, "offer").has_value();
    });
    std::printf("signal sealed  %-36s bytes=%5zu repeats=%5zu read_us=%8.1f\n", row.name.c_str(), message.size(),
                row.repeats, us);
  }
  for (const auto& row : rows(10 * largestJson)) {
    if (row.repeats == 0) continue;
    const double us = microsPerRead(std::max(1, rounds / 10), [&] { return orvalis::readSignalJson(row.json).has_value(); });
    std::printf("signal json    %-36s bytes=%5zu repeats=%5zu read_us=%8.1f\n", row.name.c_str(), row.json.size(),
                row.repeats, us);
  }
  return 0;
}

const bool registered = bench::registerBench("signal", runSignal);

}  // namespace
