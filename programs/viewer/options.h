#pragma once
// The command line of orvalis-viewer.
#include <chrono>
#include <optional>
#include <string>

namespace orvalis::viewer {

struct Options {
  std::string relay;
  bool stun = true;
  std::string stunHost;
  std::string phrase;   // pairing: the phrase the host printed
  std::string keyOut;   // pairing: where the device key goes
  std::string keyFile;  // a paired device: its saved key
  std::string name = "Orvalis Viewer";
  long frames = 0;  // 0: until the host ends the session
  std::string outDir;
  std::string input;
  std::chrono::seconds timeout{30};
};

inline constexpr const char* kUsage =
    "usage: orvalis-viewer --relay URL [--stun HOST | --no-stun]\n"
    "                      (--phrase \"WORDS NN\" --key-out FILE | --key-file FILE)\n"
    "                      [--name NAME] [--frames N] [--out DIR] [--input FILE] [--timeout SECONDS]\n"
    "\n"
    "  --relay URL        the relay's WebSocket URL (wss://HOST[:PORT]/direct/v1)\n"
    "  --stun HOST        the STUN server's host name (port 3478); default: the built-in one\n"
    "  --no-stun          no STUN server\n"
    "  --phrase PHRASE    pair with the one-time phrase that the host printed\n"
    "  --key-out FILE     with --phrase: write the new 32-byte device key here (mode 0600)\n"
    "  --key-file FILE    connect as a paired device with the key in FILE\n"
    "  --name NAME        the device name sent in hello (default \"Orvalis Viewer\")\n"
    "  --frames N         stop after N frames (default: until the host ends the session)\n"
    "  --out DIR          write every frame as DIR/frame-N.jpg\n"
    "  --input FILE       send one event JSON object per line, in order, once streaming begins\n"
    "  --timeout SECONDS  give up when the session has not started streaming by then (default 30)\n"
    "  --help             show this text\n";

// The options, or nothing after printing the reason (or the help) to stderr.
// `help` is set when --help was given.
std::optional<Options> parseOptions(int argc, char** argv, bool& help);

}  // namespace orvalis::viewer
