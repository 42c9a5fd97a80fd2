#pragma once
// The device store: the ordered list of paired devices, kept sealed for the
// signed-in user in <config>/Orvalis/devices.v1. The file is never edited in
// place; every change writes a whole new file and renames it over the old one.
#include <filesystem>
#include <memory>
#include <vector>

#include "core/error.h"
#include "store/data_protection.h"
#include "store/device_list.h"

namespace orvalis {

inline const Error kInvalidCredential{"invalid credential"};

class Store {
 public:
  Store(std::filesystem::path path, std::shared_ptr<const DataProtection> protection)
      : path_(std::move(path)), protection_(std::move(protection)) {}

  const std::filesystem::path& Path() const { return path_; }
  const std::vector<Device>& Devices() const { return devices_; }

  // Replaces the file with `devices`, then the list. On failure the file, the
  // list and the directory are as they were.
  Status write(const std::vector<Device>& devices);

 private:
  friend Result<Store> load(const std::filesystem::path&, std::shared_ptr<const DataProtection>);

  std::filesystem::path path_;
  std::shared_ptr<const DataProtection> protection_;
  std::vector<Device> devices_;
};

// The folder of the device file (and of a sealing key kept beside it).
std::filesystem::path storeDirectory(const std::filesystem::path& configRoot);

// Opens the store under the per-user configuration root (empty: none found),
// creating its folder with mode 0700. No file means no devices.
Result<Store> load(const std::filesystem::path& configRoot, std::shared_ptr<const DataProtection> protection);

}  // namespace orvalis
