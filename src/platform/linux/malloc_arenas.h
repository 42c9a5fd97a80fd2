#pragma once

namespace orvalis::platform {

// glibc gives threads malloc arenas of their own, up to eight per core, and
// memory freed in an arena stays with it. The peer link's streaming threads
// come and go with every session, spreading over ever more arenas, so a
// long-running host's resident memory would creep up session after session.
// Call first thing in main, before any thread starts.
void limitMallocArenas();

}  // namespace orvalis::platform
