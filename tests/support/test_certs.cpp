#include "support/test_certs.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace orvalis::testing {
namespace {

// A folder made for this process is removed at its exit.
struct CertDir {
  CertDir() {
    if (const char* given = std::getenv("ORVALIS_TEST_CERT_DIR"); given != nullptr && *given != '\0') {
      path = given;
    } else {
      char pattern[] = "/tmp/orvalis-certs-XXXXXX";
      if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
      path = pattern;
      made = true;
      const auto script = std::filesystem::path(__FILE__).parent_path() / "../../scripts/make-certs.sh";
      const std::string command = "bash '" + script.string() + "' '" + path + "'";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("make-certs.sh failed");
    }
    setenv("SSL_CERT_FILE", (path + "/ca.pem").c_str(), 1);
  }
  ~CertDir() {
    std::error_code ignored;
    if (made) std::filesystem::remove_all(path, ignored);
  }
  CertDir(const CertDir&) = delete;
  CertDir& operator=(const CertDir&) = delete;

  std::string path;
  bool made = false;
};

}  // namespace

const std::string& testCertDir() {
  static const CertDir dir;
  return dir.path;
}

}  // namespace orvalis::testing
