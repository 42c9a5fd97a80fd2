#include "store/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/random.h"

namespace orvalis::files {

Error systemError(std::string_view operation, const std::filesystem::path& path, int code) {
  return Error{std::string(operation) + " " + path.string() + ": " + std::system_category().message(code)};
}

int Fd::close() {
  if (fd_ < 0) return 0;
  const int result = ::close(std::exchange(fd_, -1));
  return result == 0 ? 0 : errno;
}

Status makeDirectories(const std::filesystem::path& dir, unsigned mode) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), mode) == 0 || errno == EEXIST) continue;
    return fail(systemError("mkdir", partial, errno));
  }
  struct stat info{};
  if (::stat(dir.c_str(), &info) != 0) return fail(systemError("stat", dir, errno));
  if (!S_ISDIR(info.st_mode)) return fail(systemError("mkdir", dir, ENOTDIR));
  return {};
}

namespace {

// Reads straight into the result, so that no other buffer ever holds the bytes.
template <class Buffer>
Result<std::optional<Buffer>> readWhole(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<Buffer>();
    return fail(systemError("open", path, errno));
  }
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return fail(systemError("stat", path, errno));
  // One byte more than the size, so that the end shows without growing.
  Buffer data(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    const ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("read", path, errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  data.resize(used);
  return std::optional<Buffer>(std::move(data));
}

}  // namespace

Result<std::optional<Bytes>> readIfExists(const std::filesystem::path& path) { return readWhole<Bytes>(path); }

Result<std::optional<SecretBytes>> readSecretIfExists(const std::filesystem::path& path) {
  return readWhole<SecretBytes>(path);
}

Result<std::optional<Fd>> tryLock(const std::filesystem::path& path, unsigned mode) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(systemError("open", path, errno));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<Fd>(std::move(fd));
    if (errno == EWOULDBLOCK) return std::optional<Fd>();
    if (errno != EINTR) return fail(systemError("lock", path, errno));
  }
}

void removeWithPrefix(const std::filesystem::path& dir, std::string_view prefix) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(prefix)) removeFile(it->path());
  }
}

Result<TempFile> createTemp(const std::filesystem::path& dir, std::string_view prefix, unsigned mode) {
  // A name collision only means another try with fresh digits.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint32_t number = 0;
    if (auto ok = randomBytes({reinterpret_cast<std::uint8_t*>(&number), sizeof number}); !ok) return fail(ok.error());
    auto path = dir / (std::string(prefix) + std::to_string(number));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile{Fd(fd), std::move(path)};
    if (errno != EEXIST) return fail(systemError("open", path, errno));
  }
  return fail(systemError("open", dir / (std::string(prefix) + "*"), EEXIST));
}

int writeAll(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

int syncFile(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(systemError("rename", from, errno));
  return {};
}

void removeFile(const std::filesystem::path& path) { ::unlink(path.c_str()); }

Status syncDirectory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(systemError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return fail(systemError("sync", dir, errno));
  return {};
}

}  // namespace orvalis::files
