#include "store/store.h"

#include "core/guard.h"

namespace orvalis {
namespace {

constexpr std::string_view kFileName = "devices.v1";
constexpr std::string_view kLockName = ".lock";
constexpr std::string_view kTempPrefix = ".devices-";

}  // namespace

std::filesystem::path storeDirectory(const std::filesystem::path& configRoot) { return configRoot / "Orvalis"; }

Result<std::vector<Device>> readDevices(const std::filesystem::path& path, const DataProtection& protection) {
  auto contents = files::readIfExists(path);
  if (!contents) return fail(contents.error());
  if (!*contents) return std::vector<Device>{};

  auto plaintext = crypt(protection, **contents, false);
  if (!plaintext) return fail(plaintext.error());
  auto devices = decodeDevices(asText(*plaintext));
  if (!devices) return fail(devices.error());
  for (const auto& device : *devices) {
    if (device.Key.size() != kDeviceKeySize) return fail(kInvalidCredential);
  }
  return devices;
}

Result<Store> load(const std::filesystem::path& configRoot, std::shared_ptr<const DataProtection> protection) {
  if (configRoot.empty()) return fail("no per-user configuration directory");
  const auto dir = storeDirectory(configRoot);
  if (auto made = files::makeDirectories(dir, 0700); !made) return fail(made.error());
  // Before anything in the folder is touched: a folder or key that others
  // can reach is reported and left exactly as the user set it.
  if (auto checked = protection->checkPrivate(); !checked) return fail(checked.error());

  auto lock = files::tryLock(dir / kLockName, 0600);
  if (!lock) return fail(lock.error());
  if (!*lock) return fail(kStoreInUse);
  // A temporary file outlives its write only when a run ended between
  // creating and renaming it; it holds an older list, keys of removed devices
  // included. With the lock held no write of another run can be under way.
  files::removeWithPrefix(dir, kTempPrefix);

  Store store(dir / kFileName, std::move(protection), std::move(**lock));
  auto devices = readDevices(store.Path(), *store.protection_);
  if (!devices) return fail(devices.error());
  store.devices_ = std::move(*devices);
  return store;
}

Status Store::write(const std::vector<Device>& devices) {
  const SecretText json = encodeDevices(devices);
  auto sealed = crypt(*protection_, asBytes(json), true);
  if (!sealed) return fail(sealed.error());

  const auto dir = path_.parent_path();
  auto temp = files::createTemp(dir, kTempPrefix, 0600);
  if (!temp) return fail(temp.error());
  ScopeExit removeTemp([&] { files::removeFile(temp->path); });

  int writeError = files::writeAll(temp->fd.get(), *sealed);
  if (writeError == 0) writeError = files::syncFile(temp->fd.get());
  const int closeError = temp->fd.close();
  if (writeError != 0) return fail(files::systemError("write", temp->path, writeError));
  if (closeError != 0) return fail(files::systemError("close", temp->path, closeError));

  if (auto replaced = files::replaceFile(temp->path, path_); !replaced) return fail(replaced.error());
  removeTemp.dismiss();
  // The new file is in place and is what the list must match from here on; a
  // failed directory flush only weakens durability across a power cut.
  (void)files::syncDirectory(dir);
  devices_ = devices;
  return {};
}

}  // namespace orvalis
