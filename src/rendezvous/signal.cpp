#include "rendezvous/signal.h"

#include <array>

#include "core/bytes.h"
#include "core/json_text.h"
#include "core/random.h"
#include "pairing/keys.h"

namespace orvalis {
namespace {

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

// Reads the JSON form straight from the parser's events, in one pass: each
// member is applied as it arrives, so a repeated member is read over what the
// ones before it left (a challenge element by element with the rest zeroed, a
// description member by member) at no cost beyond its own length. A value that
// breaks the rules is noted and parsing goes on, so that a syntax error
// anywhere in the text still wins over it.
class SignalReader {
 public:
  using json = nlohmann::json;

  explicit SignalReader(signal& s) : signal_(s) {}

  bool null() {
    switch (place()) {
      case Place::element:
        if (index_ < signal_.Challenge.size()) ++index_;  // a null element leaves its byte zero
        break;
      case Place::descriptionMember:
        if (descriptionField_ == DescriptionField::type) wrongValue();
        break;
      default:  // a null signal or member leaves everything as it is
        break;
    }
    return true;
  }
  bool boolean(bool) { return wrongValue(); }
  bool number_integer(json::number_integer_t) { return wrongValue(); }
  bool number_float(json::number_float_t, const json::string_t&) { return wrongValue(); }
  bool binary(json::binary_t&) { return wrongValue(); }
  bool number_unsigned(json::number_unsigned_t value) {
    // Only a plain literal such as 7 arrives here: -0, 1.0 and 1e2 do not.
    if (place() != Place::element || index_ >= signal_.Challenge.size() || value > 255) return wrongValue();
    signal_.Challenge[index_++] = static_cast<std::uint8_t>(value);
    return true;
  }
  bool string(json::string_t& value) {
    if (place() != Place::descriptionMember) return wrongValue();
    if (descriptionField_ == DescriptionField::type) {
      readType(value);
    } else if (descriptionField_ == DescriptionField::sdp) {
      signal_.Description.sdp = std::move(value);
    }
    return true;
  }
  bool start_object(std::size_t) { return open(Container::object); }
  bool start_array(std::size_t) { return open(Container::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    if (depth_ == 1) {
      field_ = memberNameMatches(name, "challenge")     ? Field::challenge
               : memberNameMatches(name, "description") ? Field::description
                                                        : Field::none;
    } else if (depth_ == 2 && inner_ == Inner::description) {
      descriptionField_ = memberNameMatches(name, "type")  ? DescriptionField::type
                          : memberNameMatches(name, "sdp") ? DescriptionField::sdp
                                                           : DescriptionField::none;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    parseError_ = Error{e.what()};
    return false;
  }

  // The parser's error, else the first value that broke the rules.
  std::optional<Error> error() const { return parseError_ ? parseError_ : error_; }

 private:
  enum class Field { none, challenge, description };
  enum class DescriptionField { none, type, sdp };
  enum class Container { object, array };
  // What the container one level inside the signal object is.
  enum class Inner { ignored, challenge, description };
  // Where the next value goes.
  enum class Place { signal, member, element, descriptionMember, ignored };

  Place place() const {
    if (depth_ == 0) return Place::signal;
    if (depth_ == 1) return Place::member;
    if (depth_ == 2 && inner_ == Inner::challenge) return Place::element;
    if (depth_ == 2 && inner_ == Inner::description) return Place::descriptionMember;
    return Place::ignored;
  }

  bool open(Container container) {
    const Place at = place();
    if (at == Place::signal && container == Container::array) wrongValue();
    if (at == Place::member) {
      inner_ = Inner::ignored;
      if (field_ == Field::challenge && container == Container::array) {
        inner_ = Inner::challenge;
        index_ = 0;
      } else if (field_ == Field::description && container == Container::object) {
        inner_ = Inner::description;
        descriptionField_ = DescriptionField::none;
      } else {
        wrongValue();
      }
    }
    if (at == Place::element || at == Place::descriptionMember) wrongValue();
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1 && inner_ == Inner::challenge) {
      for (std::size_t i = index_; i < signal_.Challenge.size(); ++i) signal_.Challenge[i] = 0;
    }
    return true;
  }

  void readType(std::string_view word) {
    for (const auto& [type, name] : kTypeWords) {
      if (equalsIgnoringCase(word, name)) {
        signal_.Description.type = type;
        return;
      }
    }
    note("json: unknown session description type");
  }

  // A value of a type its place does not take; ignored where nothing is read.
  bool wrongValue() {
    switch (place()) {
      case Place::signal: note("json: signal is not an object"); break;
      case Place::member:
        if (field_ == Field::challenge) note("json: Challenge is not an array");
        if (field_ == Field::description) note("json: Description is not an object");
        break;
      case Place::element:
        // Elements beyond the 24th are skipped unread.
        if (index_ < signal_.Challenge.size()) note("json: Challenge element is not a byte");
        break;
      case Place::descriptionMember:
        if (descriptionField_ == DescriptionField::type) note("json: type is not a string");
        if (descriptionField_ == DescriptionField::sdp) note("json: sdp is not a string");
        break;
      case Place::ignored: break;
    }
    return true;
  }
  void note(const char* text) {
    if (!error_) error_ = Error{text};
  }

  signal& signal_;
  int depth_ = 0;
  Field field_ = Field::none;
  Inner inner_ = Inner::ignored;
  DescriptionField descriptionField_ = DescriptionField::none;
  std::size_t index_ = 0;  // the next challenge byte
  std::optional<Error> parseError_;
  std::optional<Error> error_;
};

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
  signal s;
  SignalReader reader(s);
  nlohmann::json::sax_parse(readableJsonText(json), &reader);
  if (auto error = reader.error()) return fail(std::move(*error));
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
