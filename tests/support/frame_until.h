#pragma once
// Takes frames from a desktop until one decodes to what a test waits for, or
// the limit has passed (which only a broken desktop reaches); returns the last
// frame decoded.
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "desktop/desktop.h"
#include "support/jpeg_decode.h"

namespace orvalis::testing {

inline std::optional<test::DecodedJpeg> frameUntil(desktop& d,
                                                   const std::function<bool(const test::DecodedJpeg&)>& wanted,
                                                   std::chrono::seconds limit) {
  std::optional<test::DecodedJpeg> decoded;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    const auto frame = d.Frame();
    if (frame) decoded = test::decodeJpeg(*frame);
    if (decoded && wanted(*decoded)) return decoded;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return decoded;
}

}  // namespace orvalis::testing
