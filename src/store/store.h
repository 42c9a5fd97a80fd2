#pragma once
// The device store: the ordered list of paired devices, kept sealed for the
// signed-in user in <config>/Orvalis/devices.v1. The file is never edited in
// place; every change writes a whole new file and renames it over the old one.
// One process at a time owns the store: it holds a lock on a file in the same
// folder from load until the store goes.
#include <filesystem>
#include <memory>
#include <vector>

#include "core/error.h"
#include "store/data_protection.h"
#include "store/device_list.h"
#include "store/files.h"

namespace orvalis {

inline const Error kInvalidCredential{"invalid credential"};
// Another process (another copy of the host) has the store loaded.
inline const Error kStoreInUse{"device store in use"};

class Store {
 public:
  const std::filesystem::path& Path() const { return path_; }
  const std::vector<Device>& Devices() const { return devices_; }

  // Replaces the file with `devices`, then the list. On failure the file, the
  // list and the directory are as they were.
  Status write(const std::vector<Device>& devices);

 private:
  friend Result<Store> load(const std::filesystem::path&, std::shared_ptr<const DataProtection>);

  Store(std::filesystem::path path, std::shared_ptr<const DataProtection> protection, files::Fd lock)
      : path_(std::move(path)), protection_(std::move(protection)), lock_(std::move(lock)) {}

  std::filesystem::path path_;
  std::shared_ptr<const DataProtection> protection_;
  files::Fd lock_;
  std::vector<Device> devices_;
};

// The folder of the device file (and of a sealing key kept beside it).
std::filesystem::path storeDirectory(const std::filesystem::path& configRoot);

// Opens the store under the per-user configuration root (empty: none found),
// creating its folder with mode 0700. No file means no devices. Fails with
// kStoreInUse while another store is open on the same folder.
Result<Store> load(const std::filesystem::path& configRoot, std::shared_ptr<const DataProtection> protection);

// The list in the device file at `path` as it is on disk (no file: none),
// without taking the store's lock.
Result<std::vector<Device>> readDevices(const std::filesystem::path& path, const DataProtection& protection);

}  // namespace orvalis
