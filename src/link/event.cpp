#include "link/event.h"

#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "link/framing.h"

namespace orvalis {
namespace {

enum class Field { none, kind, name, key, x, y, code, flags, text, video };

Field fieldNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"kind", Field::kind}, {"name", Field::name}, {"key", Field::key},     {"x", Field::x},
      {"y", Field::y},       {"code", Field::code}, {"flags", Field::flags}, {"text", Field::text},
      {"video", Field::video},
  };
  for (auto [key, field] : kFields) {
    if (memberNameMatches(name, key)) return field;
  }
  return Field::none;
}

// Reads the JSON of one event straight from the parser's events, so that every
// member is seen in input order (a repeated member takes its last value) and
// numbers arrive with their written form. A value of the wrong type is noted
// and parsing goes on, so that a syntax error later in the text still wins.
class EventReader {
 public:
  using json = nlohmann::json;

  explicit EventReader(Event& event) : event_(event) {}

  bool null() {
    if (depth_ == 1) clear();
    return true;
  }
  bool boolean(bool) { return wrongType(); }
  bool number_integer(json::number_integer_t value) {
    return number(static_cast<double>(value), value);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    std::optional<std::int64_t> integer;
    if (value <= static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      integer = static_cast<std::int64_t>(value);
    }
    return number(static_cast<double>(value), integer);
  }
  bool number_float(json::number_float_t value, const json::string_t&) { return number(value, std::nullopt); }
  bool string(json::string_t& value) {
    if (depth_ != 1) return topLevel() ? wrongType() : true;
    switch (field_) {
      case Field::kind: event_.Kind = std::move(value); break;
      case Field::name: event_.Name = std::move(value); break;
      case Field::text: event_.Text = std::move(value); break;
      case Field::video: event_.Video = std::move(value); break;
      case Field::key:
        if (auto bytes = base64DecodeSecret(value)) {
          event_.Key = std::move(*bytes);
        } else {
          note(bytes.error());
        }
        break;
      case Field::none: break;
      default: return wrongType();
    }
    return true;
  }
  bool binary(json::binary_t&) { return wrongType(); }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    if (depth_ == 1) field_ = fieldNamed(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    parseError_ = Error{error.what()};
    return false;
  }

  // The first error: the parser's, else the first value that did not fit.
  std::optional<Error> error() const { return parseError_ ? parseError_ : typeError_; }

 private:
  bool topLevel() const { return depth_ == 0; }

  bool open(bool object) {
    if ((topLevel() && !object) || depth_ == 1) wrongType();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  bool number(double value, std::optional<std::int64_t> integer) {
    if (depth_ != 1) return topLevel() ? wrongType() : true;
    switch (field_) {
      case Field::x: event_.X = value; break;
      case Field::y: event_.Y = value; break;
      case Field::code:
      case Field::flags:
        if (!integer) return wrongType();
        (field_ == Field::code ? event_.Code : event_.Flags) = *integer;
        break;
      case Field::none: break;
      default: return wrongType();
    }
    return true;
  }

  void clear() {
    switch (field_) {
      case Field::kind: event_.Kind.clear(); break;
      case Field::name: event_.Name.clear(); break;
      case Field::key: event_.Key.clear(); break;
      case Field::x: event_.X = 0; break;
      case Field::y: event_.Y = 0; break;
      case Field::code: event_.Code = 0; break;
      case Field::flags: event_.Flags = 0; break;
      case Field::text: event_.Text.clear(); break;
      case Field::video: event_.Video.clear(); break;
      case Field::none: break;
    }
  }

  bool wrongType() {
    if (topLevel()) {
      note(Error{"event is not a JSON object"});
    } else if (depth_ == 1 && field_ != Field::none) {
      note(Error{"event member of the wrong type or out of range"});
    }
    return true;
  }
  void note(Error error) {
    if (!typeError_) typeError_ = std::move(error);
  }

  Event& event_;
  int depth_ = 0;
  Field field_ = Field::none;
  std::optional<Error> parseError_;
  std::optional<Error> typeError_;
};

}  // namespace

namespace {

template <class Text>
Result<Text> encodeAs(const Event& event) {
  if (!std::isfinite(event.X) || !std::isfinite(event.Y)) return fail("invalid event");
  Text json = "{\"kind\":";
  appendJsonString(json, event.Kind);
  if (!event.Name.empty()) {
    json += ",\"name\":";
    appendJsonString(json, event.Name);
  }
  if (!event.Key.empty()) {
    json += ",\"key\":\"";
    json += base64EncodeSecret(event.Key);
    json += '"';
  }
  if (event.X != 0) json += ",\"x\":" + formatJsonNumber(event.X);
  if (event.Y != 0) json += ",\"y\":" + formatJsonNumber(event.Y);
  if (event.Code != 0) json += ",\"code\":" + std::to_string(event.Code);
  if (event.Flags != 0) json += ",\"flags\":" + std::to_string(event.Flags);
  if (!event.Text.empty()) {
    json += ",\"text\":";
    appendJsonString(json, event.Text);
  }
  if (!event.Video.empty()) {
    json += ",\"video\":";
    appendJsonString(json, event.Video);
  }
  json += '}';
  if (json.size() > kMaxEventJson) return fail("invalid event");
  return json;
}

}  // namespace

Result<std::string> encodeEvent(const Event& event) { return encodeAs<std::string>(event); }

Result<SecretBytes> encodeMessage(const Event& event) {
  // A welcome carries a device key: every copy on the way is wiped when freed.
  auto json = encodeAs<SecretText>(event);
  if (!json) return fail(json.error());
  SecretBytes message;
  message.reserve(json->size() + 1);
  message.push_back(kTagEvent);
  message.insert(message.end(), json->begin(), json->end());
  return message;
}

Result<Event> decode(std::span<const std::uint8_t> message) {
  if (message.size() < 2 || message.front() != kTagEvent || message.size() > kMaxEventJson + 1) {
    return fail("invalid message");
  }
  // Bad bytes and lone surrogate escapes are read as U+FFFD.
  const std::string text = readableJsonText(asText(message.subspan(1)));
  Event event;
  EventReader reader(event);
  nlohmann::json::sax_parse(text, &reader);
  if (auto error = reader.error()) return fail(std::move(*error));
  return event;
}

}  // namespace orvalis
