#pragma once
// The DTLS certificate fingerprints that a session description announces
// (a=fingerprint), and the check of the certificate the peer presented in the
// handshake against them. The descriptions travel sealed, so a certificate
// that matches is the one of the peer that sealed them.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace orvalis {

struct Fingerprint {
  // The hash function as the description names it, in lower case ("sha-256").
  std::string algorithm;
  Bytes digest;
  bool operator==(const Fingerprint&) const = default;
};

// The fingerprints that apply to the data channel: those of the first
// application m-section, or the session-level ones when that section has none.
// An attribute whose value cannot be read is left out.
std::vector<Fingerprint> sdpFingerprints(std::string_view sdp);

// Whether the certificate (PEM) is the one the fingerprints name. Only SHA-256,
// SHA-384 and SHA-512 count; the strongest of them that is given decides, and
// the certificate must match one fingerprint made with it.
bool certificateMatches(std::string_view pem, std::span<const Fingerprint> fingerprints);

}  // namespace orvalis
