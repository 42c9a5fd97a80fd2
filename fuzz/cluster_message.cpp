// The relay's reader of what its nodes say to each other over NATS. The input
// is a message as NATS delivers it, in lines: a first byte that says whether
// the message is sealed again under the test key after it is read (so that
// the checks behind the MAC are reached too), the subject, the reply subject,
// then "Name: value" headers up to an empty line, then the payload.
//
// Properties: nothing throws or crashes; a message not sealed again is never
// taken; what is taken is within every bound (a close status a relay may
// send, a close reason of valid UTF-8 that fits a close frame, a payload no
// longer than the relay's largest message, ids of the right form, a known
// answer), and sealed again as read it reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/utf8.h"
#include "relay/cluster_message.h"

namespace {

using namespace orvalis::relay;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr ClusterKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::string_view nextLine(std::string_view& text) {
  const auto end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

bool isId(const std::string& id) {
  if (id.empty()) return true;
  if (id.size() != kClusterIdSize) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void checkBounds(const ClusterMessage& m) {
  FUZZ_CHECK(sendableCloseStatus(m.closeStatus) == m.closeStatus);
  FUZZ_CHECK(m.closeStatus != 1005 && m.closeStatus != 1006 && m.closeStatus != 1015);
  FUZZ_CHECK(m.closeReason.size() <= kMaxCloseReason);
  FUZZ_CHECK(orvalis::sanitizeUtf8(m.closeReason) == m.closeReason);
  FUZZ_CHECK(m.payload.size() <= 8'192);
  FUZZ_CHECK(m.payload.empty() || m.op == ClusterOp::message);
  FUZZ_CHECK(isId(m.node) && isId(m.link));
  if (m.op == ClusterOp::answer)
    FUZZ_CHECK(m.answer == "none" || m.answer == "ok" || m.answer == "busy" || m.answer == "here");
  else
    FUZZ_CHECK(m.answer.empty());
  if (m.op == ClusterOp::message || m.op == ClusterOp::resend) FUZZ_CHECK(m.seq > 0);
  if (m.op == ClusterOp::join) FUZZ_CHECK(!m.node.empty() && !m.link.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool seal = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  BusMessage message;
  message.subject = nextLine(text);
  message.reply = nextLine(text);
  for (std::string_view line; !text.empty() && !(line = nextLine(text)).empty();) {
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    message.headers.emplace(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
  message.payload = text;
  if (seal) applyClusterMac(message, kKey);

  const auto read = readClusterMessage(message, kKey, kNow);
  if (!seal) {
    FUZZ_CHECK(!read);
    return 0;
  }
  if (!read) return 0;
  checkBounds(*read);

  // Sealed again as read, at its own time and nonce, it reads back the same.
  const auto time = std::stoll(message.headers.at("Orvalis-Time"));
  const auto again =
      readClusterMessage(sealClusterMessage(*read, message.subject, message.reply, kKey, time, message.headers.at("Orvalis-Nonce")),
                         kKey, kNow);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->op == read->op && again->node == read->node && again->link == read->link);
  FUZZ_CHECK(again->answer == read->answer && again->seq == read->seq && again->payload == read->payload);
  FUZZ_CHECK(again->closeStatus == read->closeStatus && again->closeReason == read->closeReason);
  return 0;
}
