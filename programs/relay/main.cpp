// orvalis-relay: the rendezvous relay through which a host and a viewer that
// share a room token exchange their first messages.
#include <openssl/crypto.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "platform/linux/freed_memory.h"
#include "relay/command_line.h"
#include "relay/server.h"

int main(int argc, char** argv) {
  // OpenSSL's clean-up at exit would free again what the NATS client's frees
  // (its compression methods), which corrupts the heap at every exit of a node
  // on NATS over TLS: the system takes back everything at exit anyway.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = orvalis::relay::readCommandLine(args);
  if (!options) {
    (options.error().status == 0 ? std::cout : std::cerr) << options.error().text;
    return options.error().status;
  }
  // What a burst of connections freed goes back to the system once they have gone.
  options->memoryReturn.release = orvalis::platform::releaseFreedMemory;
  return orvalis::relay::serve(*options);
}
