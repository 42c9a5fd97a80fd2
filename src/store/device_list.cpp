#include "store/device_list.h"

#include "core/json_text.h"

namespace orvalis {
namespace {

const Error kInvalidList{"invalid device list"};

Status readDevice(const SecretJson& element, Device& device) {
  if (element.is_null()) return {};
  if (!element.is_object()) return fail(kInvalidList);
  for (const auto& [name, value] : element.items()) {
    const bool isName = memberNameMatches(name, "name");
    const bool isKey = !isName && memberNameMatches(name, "key");
    if ((!isName && !isKey) || value.is_null()) continue;
    if (!value.is_string()) return fail(kInvalidList);
    const auto& text = value.get_ref<const SecretText&>();
    if (isName) {
      device.Name = std::string(text);
    } else {
      auto key = base64DecodeSecret(text);
      if (!key) return fail(key.error());
      device.Key = std::move(*key);
    }
  }
  return {};
}

}  // namespace

SecretText encodeDevices(const std::vector<Device>& devices) {
  SecretText out = "[";
  for (const auto& device : devices) {
    if (out.size() > 1) out += ',';
    out += "{\"Name\":";
    appendJsonString(out, device.Name);
    out += ",\"Key\":\"";
    out += base64EncodeSecret(device.Key);
    out += "\"}";
  }
  out += ']';
  return out;
}

Result<std::vector<Device>> decodeDevices(std::string_view json) {
  auto value = parseSecretJson(json);
  if (!value) return fail(value.error());
  std::vector<Device> devices;
  if (value->is_null()) return devices;
  if (!value->is_array()) return fail(kInvalidList);
  for (const auto& element : *value) {
    Device device;
    if (auto ok = readDevice(element, device); !ok) return fail(ok.error());
    devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace orvalis
