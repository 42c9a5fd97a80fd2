#pragma once
// A paired viewer and the JSON form of the device list inside the sealed file.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret.h"

namespace orvalis {

inline constexpr std::size_t kDeviceKeySize = 32;

struct Device {
  std::string Name;
  SecretBytes Key;
  bool operator==(const Device&) const = default;
};

// Compact JSON: [{"Name":"...","Key":"<base64>"}, ...], "[]" for none. It
// holds the keys, so it is wiped when freed.
SecretText encodeDevices(const std::vector<Device>& devices);
// Reads the list leniently: member names in any letter case, other members
// ignored, a missing or null Name or Key left empty, null for the whole list
// read as no devices. Key lengths are not checked here.
Result<std::vector<Device>> decodeDevices(std::string_view json);

}  // namespace orvalis
