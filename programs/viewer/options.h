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
  bool timings = false;  // print the set-up's steps after the first frame
  long sessions = 1;     // with --key-file: sessions one after another in this process
  bool video = false;    // ask for VP8 video in place of JPEG frames
};

inline constexpr const char* kUsage =
    "usage: orvalis-viewer --relay URL [--stun HOST | --no-stun]\n"
    "                      (--phrase \"WORDS NN\" --key-out FILE | --key-file FILE)\n"
    "                      [--name NAME] [--frames N] [--out DIR] [--input FILE] [--timeout SECONDS]\n"
    "                      [--timings] [--sessions N] [--video]\n"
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
    "  --timings          after the first frame, print when each step of the set-up ended:\n"
    "                     setup relay_ms=A offer_sent_ms=B answer_ms=C open_ms=D ready_ms=E first_frame_ms=F\n"
    "                     (milliseconds from the viewer's start, or from the session's start after the first)\n"
    "  --sessions N       with --key-file: N sessions one after another in this process, as an app\n"
    "                     that stays open reconnects (default 1)\n"
    "  --video            ask for VP8 video in place of JPEG frames; --frames then counts decoded\n"
    "                     pictures, each second prints: video pictures=N fps=F kbit_s=K, and the\n"
    "                     summary's p50_ms/p99_ms are the ages of the clock stamps that\n"
    "                     \"orvalis-bench animate --stamp\" paints (0 when the screen has none).\n"
    "                     A host that answers without video gets the frames as without --video\n"
    "  Frames and pictures with the clock stamp of \"orvalis-bench animate --stamp\" give its age\n"
    "  at the viewer in the summary (stamp_p50_ms, stamp_p99_ms; p50_ms/p99_ms in video mode)\n"
    "  --help             show this text\n";

// The options, or nothing after printing the reason (or the help) to stderr.
// `help` is set when --help was given.
std::optional<Options> parseOptions(int argc, char** argv, bool& help);

}  // namespace orvalis::viewer
