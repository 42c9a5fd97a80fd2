#pragma once
// The idle-room memory mode of `orvalis-bench relay` (relay_idle.cpp).
#include <cstddef>
#include <string>

// Starts the relay program (next to orvalis-bench when `program` is empty) and
// prints its memory with `rooms` idle host connections open.
int runRelayIdle(std::size_t rooms, std::string program);
