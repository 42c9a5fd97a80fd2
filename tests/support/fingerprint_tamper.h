#pragma once
// What a man in the middle of the DTLS handshake would need to do to a session
// description: name a certificate of his own. Here the first hex digit of the
// first a=fingerprint changes.
#include <string>

namespace orvalis::testing {

inline std::string withFingerprintChanged(std::string sdp) {
  const auto attribute = sdp.find("a=fingerprint:");
  if (attribute == std::string::npos) return sdp;
  const auto digit = sdp.find(' ', attribute) + 1;
  sdp[digit] = sdp[digit] == '0' ? '1' : '0';
  return sdp;
}

}  // namespace orvalis::testing
