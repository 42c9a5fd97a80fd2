#include <gtest/gtest.h>

#include <string>

#include "link/video_offer.h"

namespace orvalis {
namespace {

const std::string kSessionHead = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
const std::string kChannel =
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n";

std::string video(std::string mLine, std::string attributes) {
  return "m=video " + mLine + "\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n" + attributes;
}

TEST(VideoOffer, TakesOnlyAnActiveReceiveOnlyVp8Section) {
  struct Case {
    std::string sdp;
    std::optional<int> payload;
  } cases[] = {
      {kSessionHead + kChannel, std::nullopt},
      {kSessionHead + kChannel + video("9 UDP/TLS/RTP/SAVPF 96 97", "a=recvonly\r\na=rtpmap:96 VP8/90000\r\n"), 96},
      // Chromium's order: other codecs first, and lower-case names accepted.
      {kSessionHead + video("9 UDP/TLS/RTP/SAVPF 100 101 102",
                            "a=rtpmap:100 H264/90000\r\na=rtpmap:102 vp8/90000\r\na=recvonly\r\n") + kChannel,
       102},
      {kSessionHead + video("9 UDP/TLS/RTP/SAVPF 96", "a=rtpmap:96 VP8/90000\n") + kChannel, std::nullopt},
      {kSessionHead + video("9 UDP/TLS/RTP/SAVPF 96", "a=sendrecv\r\na=rtpmap:96 VP8/90000\r\n"), std::nullopt},
      {kSessionHead + video("9 UDP/TLS/RTP/SAVPF 96", "a=sendonly\r\na=rtpmap:96 VP8/90000\r\n"), std::nullopt},
      {kSessionHead + video("0 UDP/TLS/RTP/SAVPF 96", "a=recvonly\r\na=rtpmap:96 VP8/90000\r\n"), std::nullopt},
      {kSessionHead + video("9 UDP/TLS/RTP/SAVPF 97", "a=recvonly\r\na=rtpmap:96 VP8/90000\r\n"), std::nullopt},
      {kSessionHead + video("9 UDP/TLS/RTP/SAVPF 96", "a=recvonly\r\na=rtpmap:96 VP9/90000\r\n"), std::nullopt},
      {kSessionHead + video("9 UDP/TLS/RTP/SAVPF 34", "a=recvonly\r\na=rtpmap:34 VP8/90000\r\n"), std::nullopt},
      {kSessionHead + video("9 UDP/TLS/RTP/SAVPF 300", "a=recvonly\r\na=rtpmap:300 VP8/90000\r\n"), std::nullopt},
      {kSessionHead + video("9 UDP/TLS/RTP/SAVPF 96", "a=recvonly\r\na=rtpmap:96 VP8/48000\r\n"), std::nullopt},
      {kSessionHead + video("9 UDP/TLS/RTP/SAVPF 96", "a=recvonly\r\na=rtpmap:+96 VP8/90000\r\n"), std::nullopt},
      // An audio section's codecs and direction are not the video's.
      {kSessionHead + "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=recvonly\r\na=rtpmap:96 VP8/90000\r\n" +
           video("9 UDP/TLS/RTP/SAVPF 111", "a=rtpmap:111 opus/48000/2\r\n"),
       std::nullopt},
      // Only the first video section counts.
      {kSessionHead + video("9 UDP/TLS/RTP/SAVPF 96", "a=sendrecv\r\na=rtpmap:96 VP8/90000\r\n") +
           video("9 UDP/TLS/RTP/SAVPF 97", "a=recvonly\r\na=rtpmap:97 VP8/90000\r\n"),
       std::nullopt},
      {"m=video", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(offeredVp8PayloadType(c.sdp), c.payload) << c.sdp;
}

TEST(VideoOffer, AnAnswerSendsVp8OnlyWhenSendOnlyUnderTheOfferedType) {
  const auto answer = [](std::string direction, std::string pt) {
    return kSessionHead + video("9 UDP/TLS/RTP/SAVPF " + pt, "a=" + direction + "\r\na=rtpmap:" + pt + " VP8/90000\r\n");
  };
  EXPECT_TRUE(answerSendsVp8(answer("sendonly", "96"), 96));
  EXPECT_FALSE(answerSendsVp8(answer("sendonly", "97"), 96));
  EXPECT_FALSE(answerSendsVp8(answer("inactive", "96"), 96));
  EXPECT_FALSE(answerSendsVp8(answer("recvonly", "96"), 96));
  EXPECT_FALSE(answerSendsVp8(kSessionHead + kChannel, 96));
}

TEST(VideoOffer, RtxCountsOnlyForItsCodecInTheFirstActiveVideoSection) {
  const auto section = [](std::string formats, std::string attributes, std::string port = "9") {
    return kSessionHead + video(port + " UDP/TLS/RTP/SAVPF " + formats,
                                "a=recvonly\r\na=rtpmap:96 VP8/90000\r\n" + attributes);
  };
  struct Case {
    std::string sdp;
    std::optional<int> rtx;
  } cases[] = {
      {section("96 97", "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"), 97},
      // Chromium's: RTX of other codecs beside, rtx-time after apt.
      {section("96 97 98 99", "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=100\r\na=rtpmap:99 RTX/90000\r\n"
                              "a=fmtp:99 apt=96;rtx-time=3000\r\n"),
       99},
      {section("96", ""), std::nullopt},
      {section("96 97", "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=98\r\n"), std::nullopt},
      {section("96 97", "a=rtpmap:97 rtx/90000\r\n"), std::nullopt},
      {section("96 97", "a=fmtp:97 apt=96\r\n"), std::nullopt},
      {section("96", "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"), std::nullopt},
      {section("96 97", "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n", "0"), std::nullopt},
      {section("96 97", "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=+96\r\n"), std::nullopt},
      {kSessionHead + kChannel, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rtxPayloadTypeFor(c.sdp, 96), c.rtx) << c.sdp;
  // An answer with RTX beside VP8 still sends VP8.
  EXPECT_TRUE(answerSendsVp8(kSessionHead + video("9 UDP/TLS/RTP/SAVPF 96 97",
                                                   "a=sendonly\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\n"
                                                   "a=fmtp:97 apt=96\r\n"),
                             96));
}

}  // namespace
}  // namespace orvalis
