#pragma once
// A message as NATS carries it: subject, reply subject, headers and payload.
#include <map>
#include <string>

namespace orvalis::relay {

using BusHeaders = std::map<std::string, std::string>;

struct BusMessage {
  std::string subject;
  std::string reply;
  BusHeaders headers;
  std::string payload;
  bool noResponders = false;  // the server's answer to a request that nobody took
};

}  // namespace orvalis::relay
