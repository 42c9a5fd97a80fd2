#pragma once
// The few file services the store and its sealing backends need, as values:
// every failure is an Error with the operation, the path and the system's text.
// One implementation per system: files_posix.cpp and files_windows.cpp (where
// a descriptor is the C runtime's, over a handle of the system's own).
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret.h"

namespace orvalis::files {

// "<operation> <path>: <system text>" for the errno value `code`.
Error systemError(std::string_view operation, const std::filesystem::path& path, int code);

// Creates `dir` and its missing parents with `mode`; an existing directory is fine.
Status makeDirectories(const std::filesystem::path& dir, unsigned mode);

// The whole file, or nullopt when it does not exist; other failures are errors.
Result<std::optional<Bytes>> readIfExists(const std::filesystem::path& path);
// The same for a file that holds a key: no copy of its bytes is left unwiped.
Result<std::optional<SecretBytes>> readSecretIfExists(const std::filesystem::path& path);

// An open file descriptor, closed when the owner goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { close(); }
  int get() const { return fd_; }
  // Closes now and reports the result (errno value, 0 on success); each
  // platform's file source has its own.
  int close();

 private:
  int fd_ = -1;
};

struct TempFile {
  Fd fd;
  std::filesystem::path path;
};

// A new file "<dir>/<prefix><random decimal digits>", created exclusively with `mode`.
Result<TempFile> createTemp(const std::filesystem::path& dir, std::string_view prefix, unsigned mode);

// An exclusive lock on `path` (created with `mode` when missing), held until
// the descriptor is closed; nullopt when another open file holds it. The lock
// is the file's (flock), so it also keeps out a second open in this process.
Result<std::optional<Fd>> tryLock(const std::filesystem::path& path, unsigned mode);

// Removes the entries of `dir` whose names begin with `prefix`, as far as it
// can: what cannot be listed or removed is left.
void removeWithPrefix(const std::filesystem::path& dir, std::string_view prefix);

// Writes all of `data` (errno value, 0 on success).
int writeAll(int fd, std::span<const std::uint8_t> data);

// Forces the file's bytes to stable storage (errno value, 0 on success).
int syncFile(int fd);

// Renames `from` over `to` in one step, replacing a file that is there.
Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file `path`; its failure is left unreported.
void removeFile(const std::filesystem::path& path);

// Flushes the directory entry changes of `dir` to stable storage.
Status syncDirectory(const std::filesystem::path& dir);

}  // namespace orvalis::files
