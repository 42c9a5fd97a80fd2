#include "store/store.h"

#include <unistd.h>

#include <cerrno>

#include "core/guard.h"
#include "store/files.h"

namespace orvalis {

std::filesystem::path storeDirectory(const std::filesystem::path& configRoot) { return configRoot / "Orvalis"; }

Result<Store> load(const std::filesystem::path& configRoot, std::shared_ptr<const DataProtection> protection) {
  if (configRoot.empty()) return fail("no per-user configuration directory");
  const auto dir = storeDirectory(configRoot);
  if (auto made = files::makeDirectories(dir, 0700); !made) return fail(made.error());
  Store store(dir / "devices.v1", std::move(protection));

  auto contents = files::readIfExists(store.Path());
  if (!contents) return fail(contents.error());
  if (!*contents) return store;

  auto plaintext = crypt(*store.protection_, **contents, false);
  if (!plaintext) return fail(plaintext.error());
  auto devices = decodeDevices(asText(*plaintext));
  if (!devices) return fail(devices.error());
  for (const auto& device : *devices) {
    if (device.Key.size() != kDeviceKeySize) return fail(kInvalidCredential);
  }
  store.devices_ = std::move(*devices);
  return store;
}

Status Store::write(const std::vector<Device>& devices) {
  const std::string json = encodeDevices(devices);
  auto sealed = crypt(*protection_, asBytes(json), true);
  if (!sealed) return fail(sealed.error());

  const auto dir = path_.parent_path();
  auto temp = files::createTemp(dir, ".devices-", 0600);
  if (!temp) return fail(temp.error());
  ScopeExit removeTemp([&] { ::unlink(temp->path.c_str()); });

  int writeError = files::writeAll(temp->fd.get(), *sealed);
  if (writeError == 0 && ::fsync(temp->fd.get()) != 0) writeError = errno;
  const int closeError = temp->fd.close();
  if (writeError != 0) return fail(files::systemError("write", temp->path, writeError));
  if (closeError != 0) return fail(files::systemError("close", temp->path, closeError));

  if (::rename(temp->path.c_str(), path_.c_str()) != 0) return fail(files::systemError("rename", temp->path, errno));
  removeTemp.dismiss();
  // The new file is in place and is what the list must match from here on; a
  // failed directory flush only weakens durability across a power cut.
  (void)files::syncDirectory(dir);
  devices_ = devices;
  return {};
}

}  // namespace orvalis
