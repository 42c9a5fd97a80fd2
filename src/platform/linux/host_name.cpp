#include "platform/linux/host_name.h"

#include <unistd.h>

#include <climits>

namespace orvalis::platform {

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) return {};
  name[HOST_NAME_MAX] = '\0';
  return name;
}

}  // namespace orvalis::platform
