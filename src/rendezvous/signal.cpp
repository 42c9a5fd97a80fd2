#include "rendezvous/signal.h"

#include <array>

#include "core/bytes.h"
#include "core/json_text.h"
#include "core/random.h"
#include "core/utf8.h"
#include "pairing/keys.h"

namespace orvalis {
namespace {

using Json = nlohmann::ordered_json;

// Builds the parsed value like nlohmann's own parser, except that a member
// name given again in one object is kept as a separate member (its name
// suffixed after a 0xFF byte, which no sanitized text contains), so that the
// reading rules can read each occurrence over the one before.
class MemberKeepingBuilder final : public nlohmann::json_sax<Json> {
 public:
  static constexpr char kRepeat = '\xff';

  Json root;
  std::string error;

  bool null() override { return place(nullptr); }
  bool boolean(bool value) override { return place(value); }
  bool number_integer(number_integer_t value) override { return place(value); }
  bool number_unsigned(number_unsigned_t value) override { return place(value); }
  bool number_float(number_float_t value, const string_t&) override { return place(value); }
  bool string(string_t& value) override { return place(std::move(value)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  Json* insert(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    std::string name = key_;
    for (int repeat = 1; parent.contains(name); ++repeat) name = key_ + kRepeat + std::to_string(repeat);
    return &(parent[name] = std::move(value));
  }
  bool place(Json value) {
    insert(std::move(value));
    return true;
  }
  bool open(Json value) {
    stack_.push_back(insert(std::move(value)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Json*> stack_;
  std::string key_;
};

Result<Json> parseKeepingMembers(std::string_view text) {
  MemberKeepingBuilder builder;
  if (!Json::sax_parse(sanitizeUtf8(text), &builder)) return fail(builder.error.empty() ? "json: invalid" : builder.error);
  return std::move(builder.root);
}

bool nameMatches(std::string_view name, std::string_view field) {
  return memberNameMatches(name.substr(0, name.find(MemberKeepingBuilder::kRepeat)), field);
}

constexpr std::array<std::pair<SdpType, std::string_view>, 4> kTypeWords{{
    {SdpType::offer, "offer"},
    {SdpType::pranswer, "pranswer"},
    {SdpType::answer, "answer"},
    {SdpType::rollback, "rollback"},
}};

std::string_view typeWord(SdpType type) {
  for (const auto& [value, word] : kTypeWords)
    if (value == type) return word;
  return "unknown";
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A member given again is read over what the earlier one left: element by
// element, with the rest of the array zeroed.
Status readChallenge(const Json& value, std::array<std::uint8_t, 24>& challenge) {
  if (value.is_null()) return {};
  if (!value.is_array()) return fail("json: Challenge is not an array");
  std::size_t i = 0;
  for (const Json& element : value) {
    if (i >= challenge.size()) break;  // later elements are skipped unread
    if (!element.is_null()) {
      // Only a plain literal such as 7 parses as unsigned: -0, 1.0 and 1e2 do not.
      if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255)
        return fail("json: Challenge element is not a byte");
      challenge[i] = static_cast<std::uint8_t>(element.get<std::uint64_t>());
    }
    ++i;
  }
  for (; i < challenge.size(); ++i) challenge[i] = 0;
  return {};
}

Result<SdpType> readType(const Json& value) {
  if (!value.is_string()) return fail("json: type is not a string");
  const auto& word = value.get_ref<const std::string&>();
  for (const auto& [type, name] : kTypeWords)
    if (equalsIgnoringCase(word, name)) return type;
  return fail("json: unknown session description type");
}

// Like the challenge, a description given again updates only what it names.
Status readDescription(const Json& value, SessionDescription& description) {
  if (value.is_null()) return {};
  if (!value.is_object()) return fail("json: Description is not an object");
  for (const auto& [name, member] : value.items()) {
    if (nameMatches(name, "type")) {
      auto type = readType(member);
      if (!type) return fail(type.error());
      description.type = *type;
    } else if (nameMatches(name, "sdp")) {
      if (member.is_null()) continue;
      if (!member.is_string()) return fail("json: sdp is not a string");
      description.sdp = member.get<std::string>();
    }
  }
  return {};
}

}  // namespace

std::string writeSignalJson(const signal& s) {
  std::string out = "{\"Challenge\":[";
  for (std::size_t i = 0; i < s.Challenge.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(s.Challenge[i]);
  }
  out += "],\"Description\":{\"type\":";
  appendJsonString(out, typeWord(s.Description.type));
  out += ",\"sdp\":";
  appendJsonString(out, s.Description.sdp);
  out += "}}";
  return out;
}

Result<signal> readSignalJson(std::string_view json) {
  auto parsed = parseKeepingMembers(json);
  if (!parsed) return fail(parsed.error());
  signal s;
  if (parsed->is_null()) return s;
  if (!parsed->is_object()) return fail("json: signal is not an object");
  for (const auto& [name, member] : parsed->items()) {
    if (nameMatches(name, "challenge")) {
      if (auto ok = readChallenge(member, s.Challenge); !ok) return fail(ok.error());
    } else if (nameMatches(name, "description")) {
      if (auto ok = readDescription(member, s.Description); !ok) return fail(ok.error());
    }
  }
  return s;
}

Status writeSignal(const ScopePtr& scope, RelayConnection& relay, std::span<const std::uint8_t> key,
                   std::string_view label, const signal& s) {
  const std::string json = writeSignalJson(s);
  const Box sealer = box(key, label);
  std::array<std::uint8_t, kNonceSize> nonce;
  if (auto ok = randomBytes(nonce); !ok) return ok;
  Bytes message(nonce.begin(), nonce.end());
  const Bytes sealed = sealer.seal(nonce, asBytes(json));
  message.insert(message.end(), sealed.begin(), sealed.end());
  // The whole description, candidates included, must fit into one message.
  if (message.size() > kMaxRelayMessage) return fail("too many network candidates");
  return relay.write(scope, message);
}

Result<signal> readSignal(const ScopePtr& scope, RelayConnection& relay, std::span<const std::uint8_t> key,
                          std::string_view label) {
  auto message = relay.read(scope);
  if (!message) return fail(message.error());
  const Box opener = box(key, label);
  if (!message->binary || message->data.size() < kNonceSize) return fail("invalid signaling");
  const std::span<const std::uint8_t> data = message->data;
  auto plaintext = opener.open(data.first<kNonceSize>(), data.subspan(kNonceSize));
  if (!plaintext) return fail(plaintext.error());
  return readSignalJson(asText(*plaintext));
}

}  // namespace orvalis
