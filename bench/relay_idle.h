#pragma once
// The idle-room memory mode of `orvalis-bench relay` (relay_idle.cpp).
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// One idle host connection: its socket and TLS state, kept open.
struct IdleHost {
  int fd = -1;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, &SSL_free};
  IdleHost() = default;
  IdleHost(IdleHost&& other) noexcept : fd(std::exchange(other.fd, -1)), ssl(std::move(other.ssl)) {}
  ~IdleHost();
};

// Opens TLS to 127.0.0.1:port and asks for the upgrade as the host of room
// number `room`, then leaves the connection idle. False when refused.
bool openHost(SSL_CTX* tls, std::uint16_t port, std::size_t room, IdleHost& host);
// The same as the side `role` ("host" or "viewer") of that room.
bool openSide(SSL_CTX* tls, std::uint16_t port, std::size_t room, const char* role, IdleHost& side);
// The resident set of a process, in KiB.
long residentKb(int pid);

// Starts the relay program (next to orvalis-bench when `program` is empty) and
// prints its memory with `rooms` idle host connections open.
int runRelayIdle(std::size_t rooms, std::string program);
