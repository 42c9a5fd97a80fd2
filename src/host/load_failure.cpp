#include "host/load_failure.h"

#include <utility>

#include "store/store.h"

namespace orvalis {

std::string_view loadFailureHint(const Error& error) {
  static const std::pair<const Error&, std::string_view> kHints[] = {
      {kStoreInUse, "Another copy of Orvalis Host is running for this user. Quit it first."},
      {kSealKeyOpenToOthers, "The key file .seal-key in the Orvalis folder is open to other users. Run chmod 600 on it."},
      {kSealFolderOpenToOthers, "The Orvalis folder is open to other users. Run chmod 700 on it."},
      {kSealKeyNotOwned, "The Orvalis folder or its key file .seal-key belongs to another user. Make it yours."},
      {kSealKeyMissing, "The key file .seal-key in the Orvalis folder is missing. Restore it, or move devices.v1 aside."},
  };
  for (const auto& [known, hint] : kHints) {
    if (error == known) return hint;
  }
  return {};
}

}  // namespace orvalis
