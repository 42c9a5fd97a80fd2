#include "link/dtls_fingerprint.h"

#include <gtest/gtest.h>

namespace orvalis {
namespace {

// A self-signed P-256 certificate, and its fingerprints as `openssl x509
// -fingerprint` prints them.
constexpr std::string_view kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBjTCCATOgAwIBAgIUGbnDIrUJvZrKYPnNHmVB2g2pj8swCgYIKoZIzj0EAwIw
GzEZMBcGA1UEAwwQZmluZ2VycHJpbnQgdGVzdDAgFw0yNjEyMTcwNTQ5MzZaGA8y
MTI2MTEyMzA1NDkzNlowGzEZMBcGA1UEAwwQZmluZ2VycHJpbnQgdGVzdDBZMBMG
ByqGSM49AgEGCCqGSM49AwEHA0IABHSgJluGBYvZIgxd5ko8gBeZKlVj1aELXH8r
RJKQXupgSM12SLuH4qGiy1eBYWen2SL8haRqfs6iteHW3+FyP76jUzBRMB0GA1Ud
DgQWBBTKY9i9u2iLwEPMe9oueKnTU1tGWjAfBgNVHSMEGDAWgBTKY9i9u2iLwEPM
e9oueKnTU1tGWjAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQDh
TXb7ugvHLIDq/FA9wSQp3VPjgSuGA0bRQK5c397HrwIgNqTndCRYmreAA86op4GQ
SvMV04m4XhjhihB9cgQt5QQ=
-----END CERTIFICATE-----
)";
constexpr std::string_view kSha1 = "A1:15:63:0C:13:AE:9F:CD:18:91:72:83:F0:C3:5C:4D:CE:AC:22:2D";
constexpr std::string_view kSha256 =
    "14:95:B5:D7:F9:99:73:BC:99:84:B2:F9:A5:3E:2E:3D:8B:2F:15:38:19:BF:65:28:F5:B1:4D:78:F1:EC:55:07";
constexpr std::string_view kSha384 =
    "E6:71:A2:12:FA:0B:20:2E:88:67:47:BC:65:08:BE:99:98:78:11:12:D2:0A:05:E6:EF:1C:32:56:5C:F8:76:19:18:E0:E0:22:"
    "8F:8D:55:E7:5E:FC:B2:52:0D:2F:24:90";
constexpr std::string_view kSha512 =
    "C5:09:A2:96:5C:10:A3:2E:4B:1F:E7:21:F1:F7:A0:51:05:66:D8:B8:67:7A:0C:7D:12:5C:A0:BA:B5:C9:A1:A4:E3:77:24:9B:"
    "FA:18:A3:D8:51:07:28:1C:44:C4:6E:00:B8:BD:A9:3F:B6:2E:5A:29:72:33:33:2C:61:D7:AE:D5";

// The same text with its first hex digit changed.
std::string flipped(std::string_view hex) {
  std::string out(hex);
  out[0] = out[0] == '1' ? '2' : '1';
  return out;
}

std::string line(std::string_view algorithm, std::string_view hex) {
  return "a=fingerprint:" + std::string(algorithm) + " " + std::string(hex) + "\r\n";
}

constexpr std::string_view kSessionHead = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
constexpr std::string_view kApplication = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
constexpr std::string_view kAudio = "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n";

TEST(SdpFingerprints, ReadsTheAttributesThatApplyToTheDataChannel) {
  const Fingerprint ab{"sha-256", {0xAB, 0x01}};
  const Fingerprint cd{"sha-256", {0xCD, 0x02}};
  const Fingerprint ef{"sha-512", {0xEF}};
  struct Case {
    const char* name;
    std::string sdp;
    std::vector<Fingerprint> expected;
  } cases[] = {
      {"session level", std::string(kSessionHead) + line("sha-256", "AB:01") + std::string(kApplication), {ab}},
      {"media level", std::string(kSessionHead) + std::string(kApplication) + line("sha-256", "AB:01"), {ab}},
      {"media level over session level",
       std::string(kSessionHead) + line("sha-256", "CD:02") + std::string(kApplication) + line("sha-256", "AB:01"),
       {ab}},
      {"every line of the section, in order",
       std::string(kSessionHead) + std::string(kApplication) + line("sha-256", "AB:01") + line("sha-512", "EF") +
           line("sha-256", "CD:02"),
       {ab, ef, cd}},
      {"another section's lines do not count",
       std::string(kSessionHead) + std::string(kAudio) + line("sha-256", "CD:02") + std::string(kApplication) +
           line("sha-256", "AB:01"),
       {ab}},
      {"only the first application section",
       std::string(kSessionHead) + std::string(kApplication) + line("sha-256", "AB:01") + std::string(kApplication) +
           line("sha-256", "CD:02"),
       {ab}},
      {"session level under an application section without its own",
       std::string(kSessionHead) + line("sha-256", "AB:01") + std::string(kAudio) + line("sha-256", "CD:02") +
           std::string(kApplication),
       {ab}},
      {"algorithm name in any case, lower-case hex, line feeds alone, extra blanks",
       "v=0\na=fingerprint:SHA-256   ab:01 \n" + std::string("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"),
       {ab}},
      {"unknown algorithms are kept for the check to weigh",
       std::string(kSessionHead) + std::string(kApplication) + line("md5", "AB:01"),
       {{"md5", {0xAB, 0x01}}}},
      {"no attribute", std::string(kSessionHead) + std::string(kApplication), {}},
      {"unreadable values are left out",
       std::string(kSessionHead) + std::string(kApplication) + line("sha-256", "") + line("sha-256", "AB:0") +
           line("sha-256", "AB:01:") + line("sha-256", "AB01") + line("sha-256", "AB;01") + line("sha-256", "XY:01") +
           "a=fingerprint:sha-256\r\n" + line("", "AB:01") + line("sha-256", "CD:02"),
       {cd}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sdpFingerprints(c.sdp), c.expected) << c.name;
  }
}

Fingerprint of(std::string_view algorithm, std::string_view hex) {
  auto read = sdpFingerprints(line(algorithm, hex));
  EXPECT_EQ(read.size(), 1u) << hex;
  return read.empty() ? Fingerprint{} : read[0];
}

TEST(CertificateMatches, TheStrongestGivenAlgorithmDecides) {
  struct Case {
    const char* name;
    std::vector<Fingerprint> fingerprints;
    bool matches;
  } cases[] = {
      {"sha-256", {of("sha-256", kSha256)}, true},
      {"sha-384", {of("sha-384", kSha384)}, true},
      {"sha-512", {of("sha-512", kSha512)}, true},
      {"one digit changed", {of("sha-256", flipped(kSha256))}, false},
      {"the right digest under another algorithm's name", {of("sha-512", kSha256)}, false},
      {"sha-1 is too weak", {of("sha-1", kSha1)}, false},
      {"sha-1 does not outweigh a wrong sha-256", {of("sha-1", kSha1), of("sha-256", flipped(kSha256))}, false},
      {"a right sha-512 decides over a wrong sha-256",
       {of("sha-256", flipped(kSha256)), of("sha-512", kSha512)},
       true},
      {"a wrong sha-512 decides over a right sha-256", {of("sha-256", kSha256), of("sha-512", flipped(kSha512))},
       false},
      {"one of several fingerprints of that algorithm", {of("sha-256", flipped(kSha256)), of("sha-256", kSha256)},
       true},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(certificateMatches(kCertificate, c.fingerprints), c.matches) << c.name;
  }
}

TEST(CertificateMatches, NoCertificateMatchesNothing) {
  const std::vector<Fingerprint> right{of("sha-256", kSha256)};
  for (std::string_view pem : {std::string_view{}, std::string_view{"not a certificate"},
                               kCertificate.substr(0, kCertificate.size() / 2)}) {
    EXPECT_FALSE(certificateMatches(pem, right)) << pem;
  }
}

}  // namespace
}  // namespace orvalis
