#pragma once
// The listeners' view of a Link from Accept.
#include <memory>

#include "host/viewer.h"
#include "link/link.h"
#include "session/session.h"

namespace orvalis {

class LinkViewer final : public Viewer {
 public:
  explicit LinkViewer(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  Status Share(const std::string& hostName, bool pairing, const SaveCallback& save, Desktop& desktop) override {
    return orvalis::Share(*link_, hostName, pairing, save, desktop);
  }
  void Close() override { link_->Close(); }

 private:
  std::shared_ptr<Link> link_;
};

}  // namespace orvalis
