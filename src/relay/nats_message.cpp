#include "relay/nats_message.h"

#include <nats/nats.h>

#include <cstdlib>

namespace orvalis::relay {

BusMessage busMessageOf(natsMsg* msg) {
  BusMessage out;
  out.subject = natsMsg_GetSubject(msg);
  if (const char* reply = natsMsg_GetReply(msg)) out.reply = reply;
  out.payload.assign(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  out.noResponders = natsMsg_IsNoResponders(msg);
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(msg, &keys, &count) == NATS_OK) {
    for (int i = 0; i < count; ++i) {
      const char* value = nullptr;
      if (natsMsgHeader_Get(msg, keys[i], &value) == NATS_OK && value) out.headers[keys[i]] = value;
    }
    free(static_cast<void*>(keys));
  }
  return out;
}

}  // namespace orvalis::relay
