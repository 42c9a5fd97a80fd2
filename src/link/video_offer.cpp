#include "link/video_offer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace orvalis {
namespace {

constexpr int kFirstDynamicPayload = 96;
constexpr int kLastDynamicPayload = 127;

struct VideoSection {
  bool active = false;
  std::vector<int> formats;
  std::string direction;  // "sendrecv" when the section names none
  std::optional<int> vp8;
  std::vector<int> rtx;                         // payload types of "rtx/90000"
  std::vector<std::pair<int, int>> associated;  // "a=fmtp:R apt=P": R, P
};

std::optional<int> number(std::string_view text) {
  int value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
  return value;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto start = line.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    const auto end = std::min(line.find(' ', start), line.size());
    out.push_back(line.substr(start, end - start));
    pos = end;
  }
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// "a=rtpmap:PT VP8/90000" (a channel count after the rate is not VP8's).
std::optional<int> vp8PayloadOf(std::string_view attribute) {
  constexpr std::string_view kRtpmap = "rtpmap:";
  if (!attribute.starts_with(kRtpmap)) return std::nullopt;
  auto parts = words(attribute.substr(kRtpmap.size()));
  if (parts.size() != 2 || !equalsIgnoringCase(parts[1], "VP8/90000")) return std::nullopt;
  return number(parts[0]);
}

// "a=rtpmap:PT rtx/90000".
std::optional<int> rtxPayloadOf(std::string_view attribute) {
  constexpr std::string_view kRtpmap = "rtpmap:";
  if (!attribute.starts_with(kRtpmap)) return std::nullopt;
  auto parts = words(attribute.substr(kRtpmap.size()));
  if (parts.size() != 2 || !equalsIgnoringCase(parts[1], "rtx/90000")) return std::nullopt;
  return number(parts[0]);
}

// "a=fmtp:R apt=P" (RTX's only parameter besides rtx-time, which may follow).
std::optional<std::pair<int, int>> associatedPayloadOf(std::string_view attribute) {
  constexpr std::string_view kFmtp = "fmtp:";
  if (!attribute.starts_with(kFmtp)) return std::nullopt;
  auto parts = words(attribute.substr(kFmtp.size()));
  if (parts.size() != 2) return std::nullopt;
  auto rtx = number(parts[0]);
  std::string_view parameters = parts[1];
  if (!rtx || !parameters.starts_with("apt=")) return std::nullopt;
  auto apt = number(parameters.substr(4, parameters.find(';') == std::string_view::npos
                                             ? std::string_view::npos
                                             : parameters.find(';') - 4));
  if (!apt) return std::nullopt;
  return std::pair{*rtx, *apt};
}

// The first m=video section; nothing when there is none.
std::optional<VideoSection> firstVideoSection(std::string_view sdp) {
  std::optional<VideoSection> section;
  bool inside = false;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    auto line = sdp.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("m=")) {
      if (section) break;  // the first video section is over
      auto parts = words(line.substr(2));
      inside = parts.size() >= 4 && parts[0] == "video";
      if (!inside) continue;
      section.emplace();
      section->direction = "sendrecv";
      auto port = number(parts[1]);
      section->active = port && *port > 0;
      for (std::size_t i = 3; i < parts.size(); ++i) {
        if (auto format = number(parts[i])) section->formats.push_back(*format);
      }
      continue;
    }
    if (!inside || !line.starts_with("a=")) continue;
    auto attribute = line.substr(2);
    if (attribute == "sendrecv" || attribute == "sendonly" || attribute == "recvonly" || attribute == "inactive") {
      section->direction = std::string(attribute);
    } else if (auto vp8 = vp8PayloadOf(attribute); vp8 && !section->vp8) {
      section->vp8 = *vp8;
    } else if (auto rtx = rtxPayloadOf(attribute)) {
      section->rtx.push_back(*rtx);
    } else if (auto pair = associatedPayloadOf(attribute)) {
      section->associated.push_back(*pair);
    }
  }
  return section;
}

bool usable(const VideoSection& section, std::string_view direction) {
  if (!section.active || section.direction != direction || !section.vp8) return false;
  const int pt = *section.vp8;
  return pt >= kFirstDynamicPayload && pt <= kLastDynamicPayload && std::ranges::count(section.formats, pt) > 0;
}

}  // namespace

std::optional<int> offeredVp8PayloadType(std::string_view sdp) {
  auto section = firstVideoSection(sdp);
  if (!section || !usable(*section, "recvonly")) return std::nullopt;
  return section->vp8;
}

std::optional<int> rtxPayloadTypeFor(std::string_view sdp, int payloadType) {
  auto section = firstVideoSection(sdp);
  if (!section || !section->active) return std::nullopt;
  for (auto [rtx, apt] : section->associated) {
    if (apt == payloadType && rtx >= kFirstDynamicPayload && rtx <= kLastDynamicPayload && rtx != payloadType &&
        std::ranges::count(section->rtx, rtx) > 0 && std::ranges::count(section->formats, rtx) > 0) {
      return rtx;
    }
  }
  return std::nullopt;
}

bool answerSendsVp8(std::string_view sdp, int payloadType) {
  auto section = firstVideoSection(sdp);
  return section && usable(*section, "sendonly") && section->vp8 == payloadType;
}

}  // namespace orvalis
