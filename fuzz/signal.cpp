// The sealed-signal reader. The input is the JSON form of a viewer's offer; the
// target seals it under a fixed key (as a viewer with that key would) so that
// every input gets past authentication to the reader.
//
// Properties: the sealed message reads exactly as its JSON does; a signal that
// reads writes and reads back to itself (given a type, which the writer needs),
// and its sealed form opens to it again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "pairing/keys.h"
#include "rendezvous/signal.h"
#include "support/memory_relay.h"

namespace {

using namespace orvalis;

const Bytes kKey(32, 0x5c);

Bytes seal(std::string_view json) {
  const std::array<std::uint8_t, kNonceSize> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Bytes message(nonce.begin(), nonce.end());
  const Bytes sealed = box(kKey, "offer").seal(nonce, asBytes(json));
  message.insert(message.end(), sealed.begin(), sealed.end());
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const ScopePtr scope = Scope::root();

  testing::MemoryRelay incoming;
  incoming.deliver(seal(json));
  const auto read = readSignal(scope, incoming, kKey, "offer");
  const auto direct = readSignalJson(json);
  FUZZ_CHECK(read.has_value() == direct.has_value());
  if (!read) {
    FUZZ_CHECK(read.error() == direct.error());
    return 0;
  }
  FUZZ_CHECK(*read == *direct);

  signal typed = *read;
  if (typed.Description.type == SdpType::unset) typed.Description.type = SdpType::offer;
  const std::string written = writeSignalJson(typed);
  const auto again = readSignalJson(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == typed);
  FUZZ_CHECK(writeSignalJson(*again) == written);

  testing::MemoryRelay out;
  const auto sent = writeSignal(scope, out, kKey, "offer", typed);
  if (!sent) {
    // Escapes may make the written form longer than what was read.
    FUZZ_CHECK(sent.error().text == "too many network candidates" && written.size() + kNonceSize + kTagSize > kMaxRelayMessage);
    return 0;
  }
  testing::MemoryRelay back;
  back.deliver(out.written().at(0));
  const auto opened = readSignal(scope, back, kKey, "offer");
  FUZZ_CHECK(opened.has_value() && *opened == typed);
  return 0;
}
