#include "platform/linux/config_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace orvalis {
namespace {

// Sets or unsets one variable for the life of the object.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~EnvironmentVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConfigRoot, XdgFirstThenHomeThenNone) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string root;
  } cases[] = {
      {"/x/config", "/home/u", "/x/config"},
      {nullptr, "/home/u", "/home/u/.config"},
      {"", "/home/u", "/home/u/.config"},
      {"relative", "/home/u", "/home/u/.config"},
      {nullptr, nullptr, ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EnvironmentVariable xdg("XDG_CONFIG_HOME", c.xdg);
    EnvironmentVariable home("HOME", c.home);
    EXPECT_EQ(platform::configRoot().string(), c.root) << (c.xdg ? c.xdg : "unset");
  }
}

}  // namespace
}  // namespace orvalis
