// The descriptions that webrtcbin writes for the video: the viewer's offer
// asks for lost packets to be sent again (NACK, with RTX under a payload type
// of its own), and the host's answer takes that up for VP8, or answers
// without RTX when the offer has none.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/scope.h"
#include "link/peer_connection.h"
#include "link/video_offer.h"
#include "support/set_up_bound.h"

namespace orvalis {
namespace {

using testing::kGenerousSetUp;

bool asksForNack(const std::string& sdp, int payloadType) {
  return sdp.find("a=rtcp-fb:" + std::to_string(payloadType) + " nack\r\n") != std::string::npos;
}

// The offer without its RTX payload types: what a viewer that cannot
// retransmit offers.
std::string withoutRtx(std::string sdp, int rtx) {
  const std::string pt = std::to_string(rtx);
  sdp = std::regex_replace(sdp, std::regex("a=(rtpmap|fmtp|rtcp-fb):" + pt + " [^\r]*\r\n"), "");
  sdp = std::regex_replace(sdp, std::regex("(m=video [^\r]*) " + pt + "\r\n"), "$1\r\n");
  return std::regex_replace(sdp, std::regex("a=ssrc-group:FID [^\r]*\r\n"), "");
}

std::shared_ptr<PeerConnection> peerWithChannel() {
  auto created = PeerConnection::create({});
  EXPECT_TRUE(created.has_value());
  if (!created) return nullptr;
  EXPECT_TRUE((*created)->createChannel().has_value());
  return *created;
}

std::string answerTo(const std::string& offer, int payloadType) {
  auto scope = Scope::root()->childWithTimeout(kGenerousSetUp);
  auto host = peerWithChannel();
  if (!host) return {};
  // As the host does: retransmission where the offer has RTX for VP8.
  auto track = host->addVideoSender(payloadType, rtxPayloadTypeFor(offer, payloadType).has_value());
  EXPECT_TRUE(track.has_value());
  EXPECT_TRUE(host->setRemoteDescription(scope, {.type = SdpType::offer, .sdp = offer}).has_value());
  auto answer = host->createAnswer(scope);
  EXPECT_TRUE(answer.has_value());
  host->close();
  return answer ? answer->sdp : std::string();
}

TEST(PeerVideoOffer, LostPacketsAreAskedForAndSentAgainUnderRtxWhenTheOfferHasIt) {
  auto scope = Scope::root()->childWithTimeout(kGenerousSetUp);
  auto viewer = peerWithChannel();
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->addVideoReceiver().has_value());
  auto offer = viewer->createOffer(scope);
  ASSERT_TRUE(offer.has_value()) << offer.error().text;
  viewer->close();

  const auto vp8 = offeredVp8PayloadType(offer->sdp);
  ASSERT_TRUE(vp8.has_value()) << offer->sdp;
  EXPECT_TRUE(asksForNack(offer->sdp, *vp8)) << offer->sdp;
  const auto offeredRtx = rtxPayloadTypeFor(offer->sdp, *vp8);
  ASSERT_TRUE(offeredRtx.has_value()) << offer->sdp;

  const std::string answer = answerTo(offer->sdp, *vp8);
  EXPECT_TRUE(answerSendsVp8(answer, *vp8)) << answer;
  EXPECT_EQ(rtxPayloadTypeFor(answer, *vp8), offeredRtx) << answer;
  EXPECT_TRUE(asksForNack(answer, *vp8)) << answer;

  // An offer without RTX (the browser page's, which keeps VP8 alone) gets
  // VP8 alone, as before: no RTX, and no NACK that nothing would answer.
  const std::string plain = withoutRtx(offer->sdp, *offeredRtx);
  ASSERT_EQ(offeredVp8PayloadType(plain), vp8) << plain;
  ASSERT_FALSE(rtxPayloadTypeFor(plain, *vp8).has_value()) << plain;
  const std::string plainAnswer = answerTo(plain, *vp8);
  EXPECT_TRUE(answerSendsVp8(plainAnswer, *vp8)) << plainAnswer;
  EXPECT_FALSE(rtxPayloadTypeFor(plainAnswer, *vp8).has_value()) << plainAnswer;
  EXPECT_FALSE(asksForNack(plainAnswer, *vp8)) << plainAnswer;
}

}  // namespace
}  // namespace orvalis
