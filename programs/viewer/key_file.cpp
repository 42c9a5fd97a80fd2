#include "key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace orvalis::viewer {

orvalis::Result<orvalis::Bytes> readKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return orvalis::fail("cannot read the key file " + path);
  orvalis::Bytes key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (key.size() != 32) return orvalis::fail("the key file " + path + " does not hold a 32-byte key");
  return key;
}

orvalis::Status writeKeyFile(const std::string& path, std::span<const std::uint8_t> key) {
  std::string temporary = path + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return orvalis::fail("cannot write " + path + ": " + std::strerror(errno));
  bool written = fchmod(fd, 0600) == 0 && write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                 fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    std::string why = std::strerror(errno);
    unlink(temporary.c_str());
    return orvalis::fail("cannot write " + path + ": " + why);
  }
  return {};
}

}  // namespace orvalis::viewer
