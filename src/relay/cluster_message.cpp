#include "relay/cluster_message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/bytes.h"
#include "core/utf8.h"
#include "relay/server.h"

namespace orvalis::relay {
namespace {

constexpr std::string_view kMacLabel = "orvalis relay cluster message v1";
constexpr std::string_view kRoomLabel = "orvalis relay cluster room v1";

constexpr const char* kOp = "Orvalis-Op";
constexpr const char* kNode = "Orvalis-Node";
constexpr const char* kLink = "Orvalis-Link";
constexpr const char* kAnswer = "Orvalis-Answer";
constexpr const char* kClose = "Orvalis-Close";
constexpr const char* kSeq = "Orvalis-Seq";
constexpr const char* kTime = "Orvalis-Time";
constexpr const char* kNonce = "Orvalis-Nonce";
constexpr const char* kMac = "Orvalis-Mac";

// Bounds checked before any work is done on a message.
constexpr std::size_t kMaxSubject = 256;
constexpr std::size_t kMaxHeader = 64;
// A close header: a status, a space and a reason that is cut when longer.
constexpr std::size_t kMaxCloseHeader = 512;
constexpr std::size_t kMacHex = 64;

constexpr std::array<std::string_view, 10> kOpNames = {"message", "claim", "hosted",  "ask", "present",
                                                       "join",    "alive", "resend", "end", "answer"};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isLowerHex(std::string_view text, std::size_t size) {
  return text.size() == size &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string hmacHex(const ClusterKey& key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &size);
  return hexLower({out, size});
}

void appendField(std::string& out, std::string_view field) {
  const auto size = static_cast<std::uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
  out += field;
}

// The fields as the headers carry them, absent ones empty.
struct Fields {
  std::string_view op, node, link, answer, close, seq, time, nonce;
};

std::string macOf(const ClusterKey& key, std::string_view subject, std::string_view reply, const Fields& f,
                  std::string_view payload) {
  std::string input(kMacLabel);
  input += '\0';
  for (std::string_view field : {subject, reply, f.op, f.node, f.link, f.answer, f.close, f.seq, f.time, f.nonce, payload})
    appendField(input, field);
  return hmacHex(key, input);
}

std::string_view headerOf(const BusMessage& message, const char* name) {
  const auto it = message.headers.find(name);
  return it == message.headers.end() ? std::string_view() : std::string_view(it->second);
}

// Decimal digits only, no sign, no more than fit.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 19 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

std::optional<ClusterOp> opOf(std::string_view name) {
  for (std::size_t i = 0; i < kOpNames.size(); ++i)
    if (kOpNames[i] == name) return static_cast<ClusterOp>(i);
  return std::nullopt;
}

bool parseClose(std::string_view text, ClusterMessage& out) {
  const auto space = text.find(' ');
  const auto status = decimal(text.substr(0, space));
  if (!status || *status > 65'535) return false;
  out.closeStatus = sendableCloseStatus(static_cast<int>(*status));
  out.closeReason = space == std::string_view::npos ? std::string("peer left") : sendableCloseReason(text.substr(space + 1));
  return true;
}

}  // namespace

std::expected<std::string, std::string> readPrivateFile(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected("cannot open the file");
  struct stat st{};
  std::string text(limit + 2, '\0');
  ssize_t size = -1;
  std::string error;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) error = "not a regular file";
  else if (st.st_mode & (S_IRWXG | S_IRWXO)) error = "open to its group or others (chmod 600)";
  else size = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (!error.empty()) return std::unexpected(error);
  if (size < 0) return std::unexpected("cannot read the file");
  text.resize(static_cast<std::size_t>(size));
  if (text.ends_with('\n')) text.pop_back();
  if (text.size() > limit) return std::unexpected("too long");
  return text;
}

std::expected<ClusterKey, std::string> readClusterKey(const std::string& path) {
  ClusterKey key{};
  auto text = readPrivateFile(path, 2 * key.size());
  if (!text) return std::unexpected(text.error());
  constexpr const char* kNotHex = "not 64 hexadecimal characters";
  if (text->size() != 2 * key.size()) return std::unexpected(kNotHex);
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = hexValue((*text)[2 * i]);
    const int low = hexValue((*text)[2 * i + 1]);
    if (high < 0 || low < 0) return std::unexpected(kNotHex);
    key[i] = static_cast<unsigned char>(high << 4 | low);
  }
  OPENSSL_cleanse(text->data(), text->size());
  return key;
}

std::string clusterRoomName(const ClusterKey& key, std::string_view token) {
  std::string input(kRoomLabel);
  input += '\0';
  input += token;
  return hmacHex(key, input);
}

int sendableCloseStatus(int status) {
  const bool sendable = (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) ||
                        (status >= 3000 && status <= 4999);
  return sendable ? status : 1000;
}

std::string sendableCloseReason(std::string_view reason) {
  std::string text = sanitizeUtf8(reason.substr(0, kMaxCloseReason + 3));
  if (text.size() <= kMaxCloseReason) return text;
  std::size_t cut = kMaxCloseReason;
  // Back to the first byte of the character that does not fit whole.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

std::expected<ClusterMessage, ClusterFault> readClusterMessage(const BusMessage& received, const ClusterKey& key,
                                                               std::int64_t now) {
  using enum ClusterFault;
  const Fields f{headerOf(received, kOp),    headerOf(received, kNode), headerOf(received, kLink),
                 headerOf(received, kAnswer), headerOf(received, kClose), headerOf(received, kSeq),
                 headerOf(received, kTime),  headerOf(received, kNonce)};
  const std::string_view mac = headerOf(received, kMac);
  if (received.subject.size() > kMaxSubject || received.reply.size() > kMaxSubject ||
      received.payload.size() > kMaxMessage || f.close.size() > kMaxCloseHeader)
    return std::unexpected(malformed);
  for (std::string_view field : {f.op, f.node, f.link, f.answer, f.seq, f.time, f.nonce})
    if (field.size() > kMaxHeader) return std::unexpected(malformed);
  if (mac.size() != kMacHex) return std::unexpected(unauthenticated);
  const std::string expected = macOf(key, received.subject, received.reply, f, received.payload);
  if (CRYPTO_memcmp(expected.data(), mac.data(), kMacHex) != 0) return std::unexpected(unauthenticated);

  const auto time = decimal(f.time);
  if (!time || *time > static_cast<std::uint64_t>(now + kClusterClockSlack) ||
      static_cast<std::int64_t>(*time) < now - kClusterClockSlack)
    return std::unexpected(stale);

  const auto op = opOf(f.op);
  if (!op || f.nonce.empty()) return std::unexpected(malformed);
  ClusterMessage out;
  out.op = *op;
  out.mac = mac;
  if (!f.node.empty() && !isLowerHex(f.node, kClusterIdSize)) return std::unexpected(malformed);
  if (!f.link.empty() && !isLowerHex(f.link, kClusterIdSize)) return std::unexpected(malformed);
  out.node = f.node;
  out.link = f.link;
  if (!f.seq.empty()) {
    const auto seq = decimal(f.seq);
    if (!seq) return std::unexpected(malformed);
    out.seq = *seq;
  }
  if (!received.payload.empty() && out.op != ClusterOp::message) return std::unexpected(malformed);
  if (!f.close.empty() && out.op != ClusterOp::end) return std::unexpected(malformed);
  if (!f.answer.empty() && out.op != ClusterOp::answer) return std::unexpected(malformed);
  const bool placed = out.op == ClusterOp::message || out.op == ClusterOp::resend || out.op == ClusterOp::end;
  if (!f.seq.empty() && !placed) return std::unexpected(malformed);
  switch (out.op) {
    using enum ClusterOp;
    case message:
      if (out.seq == 0) return std::unexpected(malformed);
      out.payload = received.payload;
      break;
    case resend:
      if (out.seq == 0) return std::unexpected(malformed);
      break;
    case claim:
    case hosted:
      if (out.node.empty()) return std::unexpected(malformed);
      break;
    case join:
      if (out.node.empty() || out.link.empty()) return std::unexpected(malformed);
      break;
    case end:
      if (!parseClose(f.close, out)) return std::unexpected(malformed);
      break;
    case answer:
      if (f.answer != "none" && f.answer != "ok" && f.answer != "busy" && f.answer != "here")
        return std::unexpected(malformed);
      out.answer = f.answer;
      break;
    case ask:
    case present:
    case alive:
      break;
  }
  return out;
}

BusMessage sealClusterMessage(const ClusterMessage& message, const std::string& subject, const std::string& reply,
                              const ClusterKey& key, std::int64_t now, const std::string& nonce) {
  BusMessage out;
  out.subject = subject;
  out.reply = reply;
  auto& h = out.headers;
  h[kOp] = kOpNames[static_cast<std::size_t>(message.op)];
  if (!message.node.empty()) h[kNode] = message.node;
  if (!message.link.empty()) h[kLink] = message.link;
  if (message.op == ClusterOp::answer) h[kAnswer] = message.answer;
  if (message.op == ClusterOp::end) h[kClose] = std::to_string(message.closeStatus) + " " + message.closeReason;
  if (message.op == ClusterOp::message || message.op == ClusterOp::resend || (message.op == ClusterOp::end && message.seq))
    h[kSeq] = std::to_string(message.seq);
  h[kTime] = std::to_string(now);
  h[kNonce] = nonce;
  if (message.op == ClusterOp::message) out.payload = message.payload;
  applyClusterMac(out, key);
  return out;
}

void applyClusterMac(BusMessage& message, const ClusterKey& key) {
  const Fields f{headerOf(message, kOp),    headerOf(message, kNode), headerOf(message, kLink),
                 headerOf(message, kAnswer), headerOf(message, kClose), headerOf(message, kSeq),
                 headerOf(message, kTime),  headerOf(message, kNonce)};
  std::string mac = macOf(key, message.subject, message.reply, f, message.payload);
  message.headers[kMac] = std::move(mac);
}

bool ClusterReplayGuard::firstTime(const std::string& mac, std::int64_t now) {
  // Twice the slack: a message stamped ahead of this clock stays refusable
  // for as long as its time is accepted.
  while (!order_.empty() && (order_.front().first < now - 2 * kClusterClockSlack || order_.size() >= bound_)) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  if (!seen_.insert(mac).second) return false;
  order_.emplace_back(now, mac);
  return true;
}

}  // namespace orvalis::relay
