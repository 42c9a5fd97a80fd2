#pragma once
// Reading the media sections of a session description: whether a viewer's offer
// asks to receive VP8 video, and whether an answer sends it.
#include <optional>
#include <string_view>

namespace orvalis {

// The dynamic payload type (96..127) under which the first video section of an
// offer takes VP8 at 90 kHz, if that section is active (port not 0), receive-only
// and lists the payload type among its formats; nothing otherwise.
std::optional<int> offeredVp8PayloadType(std::string_view sdp);

// The payload type under which the first video section retransmits
// `payloadType` (RTX: "a=rtpmap:R rtx/90000" with "a=fmtp:R apt=P"), if any.
std::optional<int> rtxPayloadTypeFor(std::string_view sdp, int payloadType);

// Whether the first video section of an answer is active and send-only with
// VP8 under `payloadType`.
bool answerSendsVp8(std::string_view sdp, int payloadType);

}  // namespace orvalis
