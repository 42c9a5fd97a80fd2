#pragma once
// The form of admission that a browser can send: a page cannot set the
// Authorization and X-Orvalis-Role headers on a WebSocket, only the list of
// subprotocols it offers, so a viewer may put its room token and role there:
//   Sec-WebSocket-Protocol: orvalis-v1, bearer.TOKEN, role.viewer
// The relay then answers with "orvalis-v1". Hosts keep the header form.
#include <string_view>

namespace orvalis::relay {

inline constexpr std::string_view kSubprotocol = "orvalis-v1";

struct SubprotocolAdmission {
  bool versioned = false;  // "orvalis-v1" was offered
  std::string_view token;  // after "bearer.", unchecked
  std::string_view role;   // after "role.", unchecked
};

// Reads the comma-separated list of one Sec-WebSocket-Protocol header; the
// last of each kind counts, names are compared exactly.
SubprotocolAdmission readSubprotocols(std::string_view offered);

}  // namespace orvalis::relay
