#include "options.h"

#include <charconv>
#include <cstdio>
#include <string_view>

namespace orvalis::viewer {
namespace {

std::optional<long> number(std::string_view text) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

bool refuse(const std::string& why) {
  std::fprintf(stderr, "orvalis-viewer: %s\n%s", why.c_str(), kUsage);
  return false;
}

}  // namespace

std::optional<Options> parseOptions(int argc, char** argv, bool& help) {
  Options options;
  help = false;
  bool noStun = false, stunGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
      std::fputs(kUsage, stdout);
      return std::nullopt;
    }
    if (arg == "--no-stun") {
      noStun = true;
      continue;
    }
    if (arg == "--timings") {
      options.timings = true;
      continue;
    }
    if (arg == "--video") {
      options.video = true;
      continue;
    }
    if (i + 1 >= argc) {
      refuse("missing value for " + std::string(arg));
      return std::nullopt;
    }
    std::string value = argv[++i];
    if (arg == "--relay") {
      options.relay = value;
    } else if (arg == "--stun") {
      options.stunHost = value;
      stunGiven = true;
    } else if (arg == "--phrase") {
      options.phrase = value;
    } else if (arg == "--key-out") {
      options.keyOut = value;
    } else if (arg == "--key-file") {
      options.keyFile = value;
    } else if (arg == "--name") {
      options.name = value;
    } else if (arg == "--out") {
      options.outDir = value;
    } else if (arg == "--input") {
      options.input = value;
    } else if (arg == "--frames" || arg == "--timeout" || arg == "--sessions") {
      auto parsed = number(value);
      if (!parsed) {
        refuse("not a count: " + value);
        return std::nullopt;
      }
      if (arg == "--frames") {
        options.frames = *parsed;
      } else if (arg == "--sessions") {
        options.sessions = *parsed;
      } else {
        options.timeout = std::chrono::seconds(*parsed);
      }
    } else {
      refuse("unknown option " + std::string(arg));
      return std::nullopt;
    }
  }
  if (options.relay.empty()) {
    refuse("--relay is required");
    return std::nullopt;
  }
  if (noStun && stunGiven) {
    refuse("--stun and --no-stun exclude each other");
    return std::nullopt;
  }
  options.stun = !noStun;
  bool pairing = !options.phrase.empty() || !options.keyOut.empty();
  if (pairing == !options.keyFile.empty() || (pairing && (options.phrase.empty() || options.keyOut.empty()))) {
    refuse("give either --phrase with --key-out, or --key-file");
    return std::nullopt;
  }
  if (options.sessions < 1 || (pairing && options.sessions != 1)) {
    refuse("--sessions takes a count of at least 1, and only with --key-file");
    return std::nullopt;
  }
  return options;
}

}  // namespace orvalis::viewer
