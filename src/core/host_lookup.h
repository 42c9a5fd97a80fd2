#pragma once
// Host name lookups that a scope can abandon. The system's resolver cannot be
// interrupted and may wait for a silent name server for many seconds, so the
// resolver runs on a thread of its own that owns everything it touches, and the
// caller waits only until the answer comes or its scope ends. An abandoned
// lookup finishes unobserved; a lookup of a name that is already in flight
// joins it, so a silent name server holds at most one thread per name.
#include <string>
#include <vector>

#include "core/error.h"
#include "core/scope.h"

namespace orvalis {

struct HostAddress {
  std::string numeric;  // "192.0.2.1", "2001:db8::1"
  bool ipv6 = false;
};

// The addresses of `host` (a name or an IP literal), each once, in the
// resolver's order of preference. Fails with the resolver's error, or with the
// scope's error as soon as the scope ends.
Result<std::vector<HostAddress>> lookUpHost(const ScopePtr& scope, const std::string& host);

}  // namespace orvalis
