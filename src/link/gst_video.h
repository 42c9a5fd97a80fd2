#pragma once
// VP8 video over webrtcbin: the host's send-only track (appsrc, videoconvert,
// vp8enc with real-time settings, rtpvp8pay) and the viewer's receive-only
// transceiver with its decoding branch (rtpvp8depay, vp8dec, videoconvert,
// appsink).
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/error.h"
#include "link/peer_connection.h"
#include "link/video_track.h"

namespace orvalis {

// The encoder's settings at the start of a stream.
inline constexpr std::int64_t kVideoStartBitrate = 4'000'000;

// Adds the sending branch to `pipeline` and links it to a new sink pad of
// `webrtc`, whose transceiver becomes send-only with VP8 under `payloadType`;
// with `retransmit`, it sends lost packets again when the viewer asks (NACK,
// answered with RTX as the offer has it).
Result<std::shared_ptr<VideoTrack>> addVp8Sender(GstElement* pipeline, GstElement* webrtc, int payloadType,
                                                 bool retransmit);

// Adds a receive-only VP8 transceiver to `webrtc`.
Status addVp8Receiver(GstElement* webrtc);

// The requests that `webrtc`'s video receiver has sent, from its statistics.
std::optional<VideoRequests> videoRequestsOf(GstElement* webrtc);

// Builds the decoding branch for a source pad that webrtcbin added, and
// counts the RTP bytes that come out of it into `bytes`.
void decodeVp8(GstElement* pipeline, GstPad* pad, std::function<void(const DecodedPicture&)> picture,
               std::atomic<std::uint64_t>* bytes);

}  // namespace orvalis
