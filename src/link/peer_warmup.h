#pragma once
// The first peer connection of a process spends a noticeable time making its
// DTLS certificate. The console calls this once at start-up, on a background
// task, so that the first viewer does not wait for it.

namespace orvalis {

void warmUpPeerLink();

}  // namespace orvalis
