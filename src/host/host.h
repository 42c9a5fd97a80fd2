#pragma once
// The supervision record of one run: the device store, the listeners at the
// relay, the pending pairing invitation and the one running session. Its
// mutex is the only lock of the system; it guards every changing field here
// and the store's device list.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/scope.h"
#include "core/task.h"
#include "host/output.h"
#include "host/services.h"
#include "session/desktop.h"
#include "store/store.h"

namespace orvalis {

inline constexpr std::size_t kMaxPairedDevices = 12;

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Listener and invitation tasks run in `tasks`; the host never waits for them.
  static std::shared_ptr<Host> create(std::shared_ptr<Store> db, std::string name, std::shared_ptr<Desktop> desktop,
                                      std::shared_ptr<const Output> out, HostServices services, TaskGroup tasks);

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // The rest need the lock held by the caller.
  Store& db() { return *db_; }
  bool paused() const { return paused_; }
  void setPaused(bool paused) { paused_ = paused; }
  bool sessionActive() const { return static_cast<bool>(active_); }
  bool invitationPending() const { return static_cast<bool>(invite_); }
  std::int64_t generation() const { return generation_; }

  // Ends every listener, the pending invitation and the running session, and
  // starts one listener per saved device unless sharing is paused.
  void resetListeners();
  // Creates a one-time pairing invitation, or says why not.
  void pair();

  // Pauses sharing, ends everything and returns once no session runs. Takes the
  // lock itself.
  void shutdown();

  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

 private:
  Host(std::shared_ptr<Store> db, std::string name, std::shared_ptr<Desktop> desktop,
       std::shared_ptr<const Output> out, HostServices services, TaskGroup tasks);

  void startListener(const ScopePtr& scope, SecretBytes key, std::string name, std::int64_t generation);
  // Keeps `key` present at the relay and turns each arrival into a session.
  // generation 0: a device listener; any other: the invitation's listener.
  void listen(const ScopePtr& scope, std::span<const std::uint8_t> key, const std::string& name,
              std::int64_t generation);
  // Holds the lock while deciding on an arrival; true when the session may run.
  bool admit(const ScopePtr& scope, const std::shared_ptr<Viewer>& viewer, const std::string& name,
             std::int64_t generation);
  Status save(const ScopePtr& scope, const std::string& name, std::span<const std::uint8_t> key);
  void runInvitation(const std::string& phrase, const ScopePtr& scope, std::int64_t generation);
  // The pairing key of a still-pending invitation; nullopt when it ended
  // before its turn came or the derivation failed.
  std::optional<SecretBytes> derivePairingKey(const std::string& phrase, const ScopePtr& scope);
  void expire(std::int64_t generation, const ScopePtr& scope);

  std::mutex mutex_;
  const std::shared_ptr<Store> db_;
  const std::string name_;
  const std::shared_ptr<Desktop> desktop_;
  // Closes the running session's link; empty while no session runs.
  std::function<void()> active_;
  // Ends the pending invitation; empty when none is pending.
  std::function<void()> invite_;
  std::int64_t generation_ = 0;
  ScopePtr listeners_;
  std::function<void()> reset_;
  bool paused_ = false;
  // A pairing-key derivation (64 MiB) is running; they run one at a time.
  bool deriving_ = false;
  std::condition_variable derivationEnded_;

  const ScopePtr root_ = Scope::root();
  const std::shared_ptr<const Output> out_;
  const HostServices services_;
  TaskGroup tasks_;
};

}  // namespace orvalis
