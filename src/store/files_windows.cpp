#include "store/files.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <type_traits>

#include "core/random.h"

namespace orvalis::files {
namespace {

std::string utf8Path(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string systemText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return "system error " + std::to_string(code);
  std::wstring wide(text, length);
  ::LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.')) wide.pop_back();
  const auto utf8 = std::filesystem::path(wide).u8string();
  return std::string(utf8.begin(), utf8.end());
}

// "<operation> <path>: <system text>" for a code of GetLastError.
Error lastError(std::string_view operation, const std::filesystem::path& path, DWORD code = ::GetLastError()) {
  return Error{std::string(operation) + " " + utf8Path(path) + ": " + systemText(code)};
}

struct HandleCloser {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

Handle openHandle(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
  HANDLE handle = ::CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Hands the handle over to a C runtime descriptor, which closes it from then on.
Result<Fd> toDescriptor(Handle handle, const std::filesystem::path& path, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags);
  if (fd < 0) return fail(systemError("open", path, EMFILE));
  handle.release();
  return Fd(fd);
}

bool isDirectory(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Others may read, replace or remove the file while it is open here, so that
// an atomic replace of the device file never fails on a reader.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Error systemError(std::string_view operation, const std::filesystem::path& path, int code) {
  // The C runtime's errno values, which Windows' own message table does not hold.
  return Error{std::string(operation) + " " + utf8Path(path) + ": " + std::generic_category().message(code)};
}

int Fd::close() {
  if (fd_ < 0) return 0;
  const int result = ::_close(std::exchange(fd_, -1));
  return result == 0 ? 0 : errno;
}

// Folders take their rights from the folder above (the user's profile): the
// mode has no meaning here.
Status makeDirectories(const std::filesystem::path& dir, unsigned /*mode*/) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial.relative_path().empty()) continue;
    if (::CreateDirectoryW(partial.c_str(), nullptr)) continue;
    const DWORD code = ::GetLastError();
    // A drive or share root refuses creation in several ways; what counts is
    // that a folder is there.
    if (code == ERROR_ALREADY_EXISTS || isDirectory(partial)) continue;
    return fail(lastError("mkdir", partial, code));
  }
  if (!isDirectory(dir)) return fail(lastError("mkdir", dir, ERROR_DIRECTORY));
  return {};
}

namespace {

// Reads straight into the result, so that no other buffer ever holds the bytes.
template <class Buffer>
Result<std::optional<Buffer>> readWhole(const std::filesystem::path& path) {
  Handle file = openHandle(path, GENERIC_READ, kShareAll, OPEN_EXISTING);
  if (!file) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<Buffer>();
    return fail(lastError("open", path, code));
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return fail(lastError("stat", path));
  // One byte more than the size, so that the end shows without growing.
  Buffer data(static_cast<std::size_t>(std::max<LONGLONG>(size.QuadPart, 0)) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - used, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(file.get(), data.data() + used, want, &got, nullptr)) return fail(lastError("read", path));
    if (got == 0) break;
    used += got;
  }
  data.resize(used);
  return std::optional<Buffer>(std::move(data));
}

}  // namespace

Result<std::optional<Bytes>> readIfExists(const std::filesystem::path& path) { return readWhole<Bytes>(path); }

Result<std::optional<SecretBytes>> readSecretIfExists(const std::filesystem::path& path) {
  return readWhole<SecretBytes>(path);
}

// The lock is a byte-range lock of the open handle, so a second handle, in
// this process or another, is refused as flock refuses a second open file.
// A link in place of the lock file is opened as itself, never followed.
Result<std::optional<Fd>> tryLock(const std::filesystem::path& path, unsigned /*mode*/) {
  Handle file = openHandle(path, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file) return fail(lastError("open", path));
  OVERLAPPED whole{};
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return std::optional<Fd>();
    return fail(lastError("lock", path, code));
  }
  auto fd = toDescriptor(std::move(file), path, 0);
  if (!fd) return fail(fd.error());
  return std::optional<Fd>(std::move(*fd));
}

void removeWithPrefix(const std::filesystem::path& dir, std::string_view prefix) {
  const std::wstring widePrefix = std::filesystem::path(prefix).wstring();
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().wstring().starts_with(widePrefix)) removeFile(it->path());
  }
}

Result<TempFile> createTemp(const std::filesystem::path& dir, std::string_view prefix, unsigned /*mode*/) {
  // A name collision only means another try with fresh digits.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint32_t number = 0;
    if (auto ok = randomBytes({reinterpret_cast<std::uint8_t*>(&number), sizeof number}); !ok) return fail(ok.error());
    auto path = dir / (std::string(prefix) + std::to_string(number));
    // CREATE_NEW never opens a file that is already there.
    Handle file = openHandle(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW);
    if (file) {
      auto fd = toDescriptor(std::move(file), path, 0);
      if (!fd) {
        removeFile(path);
        return fail(fd.error());
      }
      return TempFile{std::move(*fd), std::move(path)};
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return fail(lastError("open", path, code));
  }
  return fail(lastError("open", dir / (std::string(prefix) + "*"), ERROR_FILE_EXISTS));
}

int writeAll(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30));
    const int n = ::_write(fd, data.data(), piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

// FlushFileBuffers underneath.
int syncFile(int fd) { return ::_commit(fd) == 0 ? 0 : errno; }

// Written through: the rename is on disk when the call returns, which is what
// the flush of the folder does elsewhere.
Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(lastError("rename", from));
  }
  return {};
}

void removeFile(const std::filesystem::path& path) { ::DeleteFileW(path.c_str()); }

// Windows has no flush of a folder's entries; replaceFile writes through.
Status syncDirectory(const std::filesystem::path& /*dir*/) { return {}; }

}  // namespace orvalis::files
