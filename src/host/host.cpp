#include "host/host.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

#include "core/guard.h"

namespace orvalis {
namespace {

constexpr std::string_view kNewDeviceName = "New device";

std::chrono::milliseconds retryPause(const HostTiming& timing) {
  const double draw = std::clamp(timing.random(), 0.0, 1.0);
  const double factor = std::max(0.0, 1.0 + timing.retrySpread * (2 * draw - 1));
  return std::chrono::milliseconds(std::llround(static_cast<double>(timing.retry.count()) * factor));
}

}  // namespace

double uniformRandom() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

std::shared_ptr<Host> Host::create(std::shared_ptr<Store> db, std::string name, std::shared_ptr<Desktop> desktop,
                                   std::shared_ptr<const Output> out, HostServices services, TaskGroup tasks) {
  return std::shared_ptr<Host>(
      new Host(std::move(db), std::move(name), std::move(desktop), std::move(out), std::move(services), tasks));
}

Host::Host(std::shared_ptr<Store> db, std::string name, std::shared_ptr<Desktop> desktop,
           std::shared_ptr<const Output> out, HostServices services, TaskGroup tasks)
    : db_(std::move(db)),
      name_(std::move(name)),
      desktop_(std::move(desktop)),
      out_(std::move(out)),
      services_(std::move(services)),
      tasks_(std::move(tasks)) {}

void Host::resetListeners() {
  if (reset_) reset_();
  if (invite_) {
    invite_();
    invite_ = nullptr;
  }
  ++generation_;
  listeners_ = root_->child();
  reset_ = [scope = listeners_] { scope->cancel(); };
  if (paused_) return;
  for (const auto& device : db_->Devices()) startListener(listeners_, device.Key, device.Name, 0);
}

void Host::startListener(const ScopePtr& scope, SecretBytes key, std::string name, std::int64_t generation) {
  tasks_.spawn([self = shared_from_this(), scope, key = std::move(key), name = std::move(name), generation] {
    self->listen(scope, key, name, generation);
  });
}

void Host::listen(const ScopePtr& scope, std::span<const std::uint8_t> key, const std::string& name,
                  std::int64_t generation) {
  const bool pairing = generation != 0;
  const ReadyCallback ready = [this, pairing, scope](bool open) {
    if (open && pairing && !scope->ended()) out_->say("Ready. Enter the phrase in Orvalis on your Mac, iPhone or iPad.");
  };
  const SaveCallback saveDevice = [this, scope](const std::string& deviceName, std::span<const std::uint8_t> deviceKey) {
    return save(scope, deviceName, deviceKey);
  };

  while (!scope->ended()) {
    auto viewer = services_.accept(scope, key, ready);
    if (!viewer) {
      if (!scope->sleepFor(retryPause(services_.timing))) return;
      continue;
    }
    if (!admit(scope, *viewer, name, generation)) {
      (*viewer)->Close();
      continue;
    }
    const Status result = (*viewer)->Share(name_, pairing, saveDevice, *desktop_);
    {
      std::lock_guard lock(mutex_);
      active_ = nullptr;
    }
    out_->say(result ? "Disconnected." : "Session ended. Check screen access and the network.");
    if (pairing) return;
  }
}

bool Host::admit(const ScopePtr& scope, const std::shared_ptr<Viewer>& viewer, const std::string& name,
                 std::int64_t generation) {
  const bool pairing = generation != 0;
  std::lock_guard lock(mutex_);
  if (scope->ended() || paused_ || active_ || (pairing && generation_ != generation)) return false;
  if (pairing) {
    // Claimed: the expiry no longer matches, and the invitation's scope stays
    // alive so the session outlives the ten minutes.
    ++generation_;
    invite_ = nullptr;
  }
  active_ = [tasks = tasks_, viewer]() mutable { tasks.spawn([viewer] { viewer->Close(); }); };
  out_->say("\nCONNECTED  " + name + "  \u2022  Enter stop to end sharing.");
  return true;
}

Status Host::save(const ScopePtr& scope, const std::string& name, std::span<const std::uint8_t> key) {
  std::lock_guard lock(mutex_);
  if (scope->ended() || !active_ || paused_) return fail(kCancelled);
  auto devices = db_->Devices();
  devices.push_back(Device{name, SecretBytes(key.begin(), key.end())});
  if (auto written = db_->write(devices); !written) return written;
  out_->say("Saved device: " + name);
  // Under the listener scope of this moment, not the invitation's: the device
  // stays reachable after the pairing session.
  startListener(listeners_, SecretBytes(key.begin(), key.end()), name, 0);
  return {};
}

void Host::pair() {
  if (paused_ || active_) {
    out_->say("Resume sharing and disconnect the current viewer first.");
    return;
  }
  if (db_->Devices().size() >= kMaxPairedDevices) {
    out_->say("Remove a device first. Up to twelve can be paired.");
    return;
  }
  if (invite_) {
    invite_();
    invite_ = nullptr;
  }
  auto phrase = services_.newPhrase();
  if (!phrase) {
    out_->say("Could not generate a pairing phrase.");
    return;
  }
  const std::int64_t generation = ++generation_;
  auto scope = listeners_->child();
  invite_ = [scope] { scope->cancel(); };
  out_->say("Only share with your own device. This grants remote control and future access.");
  out_->say("Pairing phrase (single use, 10 minutes): " + *phrase);
  out_->say("Waiting for a secure connection\u2026");

  tasks_.spawn([self = shared_from_this(), phrase = std::move(*phrase), scope, generation] {
    self->runInvitation(phrase, scope, generation);
  });
  // Never stopped: the expiry checks the generation when it goes off.
  services_.alarm(services_.timing.invitationLife, [weak = weak_from_this(), scope, generation] {
    if (auto self = weak.lock()) self->expire(generation, scope);
  });
}

void Host::runInvitation(const std::string& phrase, const ScopePtr& scope, std::int64_t generation) {
  auto key = derivePairingKey(phrase, scope);
  if (!key) return;
  listen(scope, *key, std::string(kNewDeviceName), generation);
}

std::optional<SecretBytes> Host::derivePairingKey(const std::string& phrase, const ScopePtr& scope) {
  {
    std::unique_lock lock(mutex_);
    derivationEnded_.wait(lock, [&] { return !deriving_ || scope->ended(); });
    // Replaced by a newer pair (pasted lines), reset or expired while it
    // waited: its 64 MiB are never spent.
    if (scope->ended()) return std::nullopt;
    deriving_ = true;
  }
  ScopeExit ended([this] {
    {
      std::lock_guard lock(mutex_);
      deriving_ = false;
    }
    derivationEnded_.notify_all();
  });
  auto key = services_.phraseKey(phrase);
  if (!key) return std::nullopt;
  return std::move(*key);
}

void Host::expire(std::int64_t generation, const ScopePtr& scope) {
  std::lock_guard lock(mutex_);
  if (generation_ != generation) return;
  scope->cancel();
  ++generation_;
  invite_ = nullptr;
  out_->say("Phrase expired. Enter pair to start again.");
}

void Host::shutdown() {
  {
    std::lock_guard lock(mutex_);
    paused_ = true;
    resetListeners();
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!active_) return;
    }
    std::this_thread::sleep_for(services_.timing.shutdownPoll);
  }
}

}  // namespace orvalis
