#pragma once
// Everything the host console uses from the rest of the system, handed in as
// plain functions so that tests can run the console with fakes.
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret.h"
#include "core/scope.h"
#include "host/alarm.h"
#include "host/viewer.h"
#include "session/desktop.h"
#include "store/store.h"

namespace orvalis {

// A uniform draw in [0, 1) from a generator of the calling thread.
double uniformRandom();

// Waits of the listeners, invitations and shutdown; tests shorten them.
struct HostTiming {
  // A listener whose cycle failed rests for `retry`, give or take
  // `retrySpread` of it, drawn afresh from `random` (uniform in [0, 1)) each
  // time, so that the listeners of a host, and the hosts that lost the same
  // relay, do not all come back to it at once.
  std::chrono::milliseconds retry{3'000};
  double retrySpread = 0.2;
  std::function<double()> random = uniformRandom;
  std::chrono::milliseconds invitationLife{600'000};
  std::chrono::milliseconds shutdownPoll{25};
};

using ReadyCallback = std::function<void(bool open)>;

struct HostServices {
  // Waits at the relay for a viewer with `key`; calls ready(true) once the
  // relay connection is open and ready(false) on every way out after that.
  std::function<Result<std::shared_ptr<Viewer>>(const ScopePtr& scope, std::span<const std::uint8_t> key,
                                                const ReadyCallback& ready)>
      accept;
  std::function<Result<std::string>()> newPhrase;
  std::function<Result<SecretBytes>(std::string_view phrase)> phraseKey;
  std::function<Result<Store>()> loadStore;
  std::function<std::shared_ptr<Desktop>()> makeDesktop;
  // Readies the desktop before anything is served, telling the operator on
  // the way what to do (a desktop that must be approved on its screen); false
  // when it cannot serve, having said why, or when `stop` became readable
  // meanwhile (the run is asked to end) (optional).
  std::function<bool(const std::function<void(std::string_view)>& say, int stop)> prepareDesktop;
  // Lets go of anything the desktop still holds; runs last on the way out.
  std::function<void(Desktop&)> closeDesktop;
  // Whether the desktop interfaces that sessions need are there.
  std::function<bool()> checkDesktop;
  // Which desktop backend serves, and why, for --check (optional).
  std::function<std::string()> describeDesktop;
  std::function<std::string()> hostName;
  // Asks for physical pixels where the platform scales (optional).
  std::function<void()> makeDpiAware;
  // Slow one-time set-up of the peer link stack, run on a task of its own at
  // start-up so that the first viewer does not wait for it (optional).
  std::function<void()> warmUp;
  // Ends unclaimed invitations after their life; tests move its time by hand.
  Alarm alarm = bootClockAlarm;
  HostTiming timing;
};

}  // namespace orvalis
