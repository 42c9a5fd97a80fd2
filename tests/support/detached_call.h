#pragma once
// Runs a call on a thread of its own so that a test can wait for it with a
// limit and fail, rather than hang, when the call never returns. The call must
// own everything it uses: it may outlive the test.
#include <future>
#include <thread>
#include <utility>

namespace orvalis::testing {

template <class F>
auto callDetached(F call) {
  std::packaged_task<decltype(call())()> task(std::move(call));
  auto result = task.get_future();
  std::thread(std::move(task)).detach();
  return result;
}

}  // namespace orvalis::testing
