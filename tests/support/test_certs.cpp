#include "support/test_certs.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace pc::testing {

const std::string& testCertDir() {
  static const std::string dir = [] {
    std::string path;
    if (const char* given = std::getenv("ORVALIS_TEST_CERT_DIR"); given != nullptr && *given != '\0') {
      path = given;
    } else {
      char pattern[] = "/tmp/orvalis-certs-XXXXXX";
      if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
      path = pattern;
      const auto script = std::filesystem::path(__FILE__).parent_path() / "../../scripts/make-certs.sh";
      const std::string command = "bash '" + script.string() + "' '" + path + "'";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("make-certs.sh failed");
    }
    setenv("SSL_CERT_FILE", (path + "/ca.pem").c_str(), 1);
    return path;
  }();
  return dir;
}

}  // namespace pc::testing
