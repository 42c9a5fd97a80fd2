#pragma once
// One viewer's sharing session over an open link: the handshake ("hello",
// "welcome", "saved", "ready"), then frames paced by the viewer's acks, and the
// viewer's input handed to the desktop.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "link/link.h"
#include "session/desktop.h"

namespace orvalis {

// Saves a newly paired device (name, 32-byte key); runs on the session's task.
using SaveCallback = std::function<Status(const std::string& name, std::span<const std::uint8_t> key)>;

// Runs one viewer's sharing session; the link is closed when it returns.
Status Share(Link& link, const std::string& hostName, bool pairing, const SaveCallback& save, Desktop& desktop);

// Drops control characters and Unicode 13.0 format characters; "Orvalis" for an
// empty result or one longer than 128 bytes.
std::string cleanName(std::string_view name);

}  // namespace orvalis
