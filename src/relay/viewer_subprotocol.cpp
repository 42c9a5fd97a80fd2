#include "relay/viewer_subprotocol.h"

namespace orvalis::relay {
namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

SubprotocolAdmission readSubprotocols(std::string_view offered) {
  constexpr std::string_view kBearer = "bearer.", kRole = "role.";
  SubprotocolAdmission admission;
  while (!offered.empty()) {
    const auto comma = offered.find(',');
    const std::string_view item = trimmed(offered.substr(0, comma));
    offered = comma == std::string_view::npos ? std::string_view{} : offered.substr(comma + 1);
    if (item == kSubprotocol) admission.versioned = true;
    else if (item.starts_with(kBearer)) admission.token = item.substr(kBearer.size());
    else if (item.starts_with(kRole)) admission.role = item.substr(kRole.size());
  }
  return admission;
}

}  // namespace orvalis::relay
