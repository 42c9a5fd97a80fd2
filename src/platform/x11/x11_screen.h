#pragma once
// The screen of an X display: the root window of its default screen, copied
// through a shared-memory image (MIT-SHM) kept from capture to capture, or
// through a plain image request where shared memory is not offered.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "desktop/screen.h"
#include "platform/x11/x11_connection.h"

typedef struct _XImage XImage;

namespace orvalis {

struct X11ScreenOptions {
  bool sharedMemory = true;  // false: always the plain image request
  bool damage = true;        // false: never tell an unchanged screen
};

class X11Damage;

class X11Screen final : public Screen {
 public:
  explicit X11Screen(std::shared_ptr<X11Connection> connection, X11ScreenOptions options = {});
  ~X11Screen() override;

  Result<ScreenSize> size() override;
  Result<std::span<const std::uint8_t>> capture(std::int64_t w, std::int64_t h) override;
  // Through the Damage extension, where the server offers it.
  bool unchanged() override;

  // How many captures have copied the screen (failed ones included).
  std::uint64_t captures() const { return captures_; }

  // Whether the last successful capture went through shared memory.
  bool usedSharedMemory() const { return usedShm_; }

 private:
  struct SharedImage;
  struct PlainImage;

  std::unique_ptr<SharedImage> makeShared(Display* display, int screen, std::int64_t w, std::int64_t h);
  Result<std::span<const std::uint8_t>> view(XImage& image, std::int64_t w, std::int64_t h);
  Result<std::span<const std::uint8_t>> copied(Result<std::span<const std::uint8_t>> pixels);

  std::shared_ptr<X11Connection> connection_;
  X11ScreenOptions options_;
  std::uint64_t generation_ = 0;
  bool shmRefused_ = false;
  bool usedShm_ = false;
  std::uint64_t captures_ = 0;
  // Drawing on the screen since the last successful capture, of that generation.
  std::unique_ptr<X11Damage> damage_;
  bool captured_ = false;
  std::unique_ptr<SharedImage> shared_;
  std::unique_ptr<PlainImage> plain_;
  std::vector<std::uint8_t> packed_;  // rows without padding, when the image has some
};

}  // namespace orvalis
