#include "link/sctp_plugin.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gst/gst.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef ORVALIS_SCTP_PLUGIN_BUILT
#include "sctp_plugin_build.h"
#endif

namespace orvalis {
namespace {

namespace fs = std::filesystem;

// Far above the plugin's size (about 1 MB): a file this big is not it.
constexpr std::size_t kMaxPluginBytes = 64 << 20;

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

struct PluginRecord {
  std::string path;
  long long size = 0;
  long long mtime = 0;
};

std::optional<PluginRecord> parseRecord(std::string_view record) {
  while (!record.empty() && (record.back() == '\n' || record.back() == ' ')) record.remove_suffix(1);
  // The path may hold spaces; the two numbers after it do not.
  const auto mtimeAt = record.rfind(' ');
  if (mtimeAt == std::string_view::npos) return std::nullopt;
  const auto sizeAt = record.rfind(' ', mtimeAt - 1);
  if (sizeAt == std::string_view::npos || sizeAt == 0) return std::nullopt;
  PluginRecord parsed{std::string(record.substr(0, sizeAt))};
  if (!parseNumber(record.substr(sizeAt + 1, mtimeAt - sizeAt - 1), parsed.size) ||
      !parseNumber(record.substr(mtimeAt + 1), parsed.mtime))
    return std::nullopt;
  return parsed;
}

bool describesItsFile(const PluginRecord& record) {
  struct stat status {};
  if (::stat(record.path.c_str(), &status) != 0) return false;
  return status.st_size == record.size && status.st_mtim.tv_sec == record.mtime;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

using Checked = std::expected<Descriptor, SctpPlugin>;

bool trustedOwner(const struct stat& status) { return status.st_uid == 0 || status.st_uid == ::geteuid(); }

bool trustedFolder(const struct stat& status) {
  if (!S_ISDIR(status.st_mode) || !trustedOwner(status)) return false;
  // Others may add files only to a folder like /tmp: root's and sticky, so
  // that no one can rename or remove what another put there.
  if (status.st_mode & (S_IWGRP | S_IWOTH)) return (status.st_mode & S_ISVTX) && status.st_uid == 0;
  return true;
}

bool trustedFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && trustedOwner(status) && !(status.st_mode & (S_IWGRP | S_IWOTH));
}

bool passes(const Descriptor& fd, bool (*trusted)(const struct stat&)) {
  struct stat status {};
  return fd && ::fstat(fd.get(), &status) == 0 && trusted(status);
}

// A link or a file where a folder should be is not a missing plugin.
SctpPlugin openFailure() { return errno == ENOENT ? SctpPlugin::missing : SctpPlugin::untrusted; }

// FILE opened for reading, reached from the root one folder at a time with
// each folder checked on the way and no symbolic link followed, so that what
// was checked is what was opened. Symbolic links in the plugin's folder path
// are resolved first, and the folders they lead to are the ones checked.
Checked openTrusted(const fs::path& file) {
  if (!file.has_filename()) return std::unexpected(SctpPlugin::missing);
  std::error_code error;
  const fs::path folder = fs::canonical(fs::absolute(file, error).parent_path(), error);
  if (error) return std::unexpected(error == std::errc::no_such_file_or_directory ? SctpPlugin::missing
                                                                                   : SctpPlugin::untrusted);
  Descriptor at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!passes(at, trustedFolder)) return std::unexpected(SctpPlugin::untrusted);
  for (const auto& name : folder.relative_path()) {
    Descriptor next(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(openFailure());
    if (!passes(next, trustedFolder)) return std::unexpected(SctpPlugin::untrusted);
    at = std::move(next);
  }
  // Not blocking: a FIFO put in its place must not hold the program up.
  Descriptor plugin(
      ::openat(at.get(), file.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!plugin) return std::unexpected(openFailure());
  if (!passes(plugin, trustedFile)) return std::unexpected(SctpPlugin::untrusted);
  return plugin;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The bytes of FROM in an in-memory file sealed against any change, so that
// the bytes hashed next are the bytes loaded, whatever happens to the file.
Checked sealedCopy(int from) {
  Descriptor copy(::memfd_create("libgstsctp.so", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy) return std::unexpected(SctpPlugin::loadFailed);
  std::vector<char> buffer(1 << 16);
  std::size_t total = 0;
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(SctpPlugin::untrusted);
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
    if (total > kMaxPluginBytes) return std::unexpected(SctpPlugin::notTheBuilt);
    if (!writeAll(copy.get(), buffer.data(), static_cast<std::size_t>(got)))
      return std::unexpected(SctpPlugin::loadFailed);
  }
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return std::unexpected(SctpPlugin::loadFailed);
  return copy;
}

std::string sha256Of(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
  std::vector<char> buffer(1 << 16);
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) return {};
    offset += got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

Checked verifiedCopy(const fs::path& file, std::string_view sha256) {
  auto plugin = openTrusted(file);
  if (!plugin) return plugin;
  auto copy = sealedCopy(plugin->get());
  if (!copy) return copy;
  const std::string digest = sha256Of(copy->get());
  if (digest.empty() || digest != sha256) return std::unexpected(SctpPlugin::notTheBuilt);
  return copy;
}

// Loads the plugin in COPY and registers it as GStreamer's "sctp". GStreamer's
// own loader finds a plugin's entry point by its file's name, which the
// in-memory file's path (/proc/self/fd/N) does not carry, so the module is
// opened here and its description registered as a plugin of the program's.
// Like every plugin, the module stays for the life of the process, and so
// does the copy: the module's path must go on naming its bytes for whatever
// reads them by that path (a debugger, the sanitizers' symbolizer).
bool registerTuned(Descriptor& copy) {
  const std::string path = "/proc/self/fd/" + std::to_string(copy.get());
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return false;
  using GetDesc = const GstPluginDesc* (*)();
  const auto getDesc = reinterpret_cast<GetDesc>(::dlsym(module, "gst_plugin_sctp_get_desc"));
  const GstPluginDesc* desc = getDesc ? getDesc() : nullptr;
  if (!desc || !desc->name || std::string_view(desc->name) != "sctp") {
    ::dlclose(module);
    return false;
  }
  copy.release();
  return gst_plugin_register_static(desc->major_version, desc->minor_version, desc->name, desc->description,
                                    desc->plugin_init, desc->version, desc->license, desc->source,
                                    desc->package, desc->origin);
}

void logLine(std::string_view text) {
  std::string line = "orvalis: ";
  line += text;
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

std::optional<TunedSctpBuild> tunedSctpBuild() {
#ifdef ORVALIS_SCTP_PLUGIN_BUILT
  return TunedSctpBuild{sctp_plugin_build::kPlugin, sctp_plugin_build::kSha256, sctp_plugin_build::kSystemRecord};
#else
  return std::nullopt;
#endif
}

std::optional<std::filesystem::path> recordedSystemPlugin(std::string_view record) {
  auto parsed = parseRecord(record);
  if (!parsed || !describesItsFile(*parsed)) return std::nullopt;
  return std::move(parsed->path);
}

SctpPlugin checkTunedSctpPlugin(const std::filesystem::path& file, std::string_view sha256) {
  const auto copy = verifiedCopy(file, sha256);
  return copy ? SctpPlugin::tuned : copy.error();
}

SctpPlugin preferTunedSctpPlugin(const TunedSctpBuild& build) {
  const auto recorded = recordedSystemPlugin(build.systemRecord);
  if (!recorded) return SctpPlugin::systemChanged;
  auto copy = verifiedCopy(build.plugin, build.sha256);
  if (!copy) return copy.error();

  // The registry's SCTP plugin must be the very file the record names (by
  // identity: the registry may know it by another path, /lib for /usr/lib).
  GstRegistry* registry = gst_registry_get();
  GstPlugin* system = gst_registry_find_plugin(registry, "sctp");
  if (!system) return SctpPlugin::systemChanged;
  const char* filename = gst_plugin_get_filename(system);
  const std::string systemFile = filename ? filename : "";
  std::error_code ignored;
  if (!std::filesystem::equivalent(systemFile, *recorded, ignored)) {
    gst_object_unref(system);
    return SctpPlugin::systemChanged;
  }
  // Taken out of the registry first, features and all, so that nothing of the
  // system's plugin is left to be loaded beside the rebuilt one.
  gst_registry_remove_plugin(registry, system);
  gst_object_unref(system);

  if (registerTuned(*copy)) return SctpPlugin::tuned;
  // Put the system's back, so that data channels still have their transport.
  if (GstPlugin* plugin = gst_plugin_load_file(systemFile.c_str(), nullptr)) gst_object_unref(plugin);
  return SctpPlugin::loadFailed;
}

std::string_view sctpPluginNote(SctpPlugin outcome) {
  switch (outcome) {
    case SctpPlugin::tuned:
    case SctpPlugin::absent:
      return {};
    case SctpPlugin::missing:
      return "the rebuilt SCTP plugin is missing; using the system's";
    case SctpPlugin::untrusted:
      return "the rebuilt SCTP plugin or a folder above it is another user's or writable by others; "
             "using the system's";
    case SctpPlugin::notTheBuilt:
      return "the rebuilt SCTP plugin is not the file the build made; using the system's";
    case SctpPlugin::systemChanged:
      return "the system's SCTP plugin changed since the build; using it";
    case SctpPlugin::loadFailed:
      return "the rebuilt SCTP plugin failed to load; using the system's";
  }
  return {};
}

SctpPlugin initGStreamer() {
  static std::once_flag once;
  static SctpPlugin outcome = SctpPlugin::absent;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    const auto build = tunedSctpBuild();
    outcome = build ? preferTunedSctpPlugin(*build) : SctpPlugin::absent;
    if (const auto note = sctpPluginNote(outcome); !note.empty()) logLine(note);
  });
  return outcome;
}

}  // namespace orvalis
