#pragma once
// Fakes of the services the host console uses: a relay where tests make
// viewers arrive, viewers whose sessions tests end, phrases, a desktop and a
// data protection that tests can make fail.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "host/services.h"

namespace orvalis::testing {

// Polls `done` until it holds, giving up after a limit that a sanitizer build
// on a busy two-core machine stays well inside; a passing test never waits it.
template <class F>
bool eventually(F done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class FakeViewer : public Viewer {
 public:
  // The device the viewer saves in a pairing session, if any.
  explicit FakeViewer(std::optional<Device> saves = std::nullopt) : saves_(std::move(saves)) {}

  void attach(ScopePtr done) {
    std::lock_guard lock(mutex_);
    done_ = std::move(done);
  }

  Status Share(const std::string& hostName, bool pairing, const SaveCallback& save, Desktop&) override {
    ScopePtr done;
    {
      std::lock_guard lock(mutex_);
      shared_ = true;
      hostName_ = hostName;
      pairing_ = pairing;
      done = done_;
    }
    if (pairing && saves_) {
      {
        std::unique_lock lock(mutex_);
        saveAllowed_.wait(lock, [&] { return !holdSave_; });
      }
      Status saved = save(saves_->Name, saves_->Key);
      std::lock_guard lock(mutex_);
      saveResult_ = saved;
      if (!saved) {
        returned_ = true;
        done->cancel();
        return saved;
      }
    }
    done->wait();
    std::unique_lock lock(mutex_);
    endReleased_.wait(lock, [&] { return !holdEnd_; });
    returned_ = true;
    return result_;
  }

  // Keeps the session from winding down after its link has ended, until releaseEnd().
  void holdEnd() {
    std::lock_guard lock(mutex_);
    holdEnd_ = true;
  }
  void releaseEnd() {
    std::lock_guard lock(mutex_);
    holdEnd_ = false;
    endReleased_.notify_all();
  }

  // Keeps the viewer from saving until allowSave().
  void holdSave() {
    std::lock_guard lock(mutex_);
    holdSave_ = true;
  }
  void allowSave() {
    std::lock_guard lock(mutex_);
    holdSave_ = false;
    saveAllowed_.notify_all();
  }
  bool returned() const {
    std::lock_guard lock(mutex_);
    return returned_;
  }

  void Close() override {
    ScopePtr done;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      done = done_;
    }
    if (done) done->cancel();
  }

  // Ends the running session from the viewer's side with `result`.
  void finish(Status result) {
    ScopePtr done;
    {
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
      done = done_;
    }
    done->cancel();
  }

  bool shared() const {
    std::lock_guard lock(mutex_);
    return shared_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return done_ && done_->ended();
  }
  bool pairing() const {
    std::lock_guard lock(mutex_);
    return pairing_;
  }
  std::string hostName() const {
    std::lock_guard lock(mutex_);
    return hostName_;
  }
  std::optional<Status> saveResult() const {
    std::lock_guard lock(mutex_);
    return saveResult_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Device> saves_;
  ScopePtr done_;
  std::condition_variable saveAllowed_, endReleased_;
  bool shared_ = false, closed_ = false, pairing_ = false, holdSave_ = false, holdEnd_ = false, returned_ = false;
  std::string hostName_;
  Status result_;
  std::optional<Status> saveResult_;
};

// A relay where every listener waits in accept until a test makes a viewer
// arrive for its key, or its scope ends.
class FakeRelay {
 public:
  Result<std::shared_ptr<Viewer>> accept(const ScopePtr& scope, std::span<const std::uint8_t> keySpan,
                                         const ReadyCallback& ready) {
    const std::string key(asText(keySpan));
    auto wake = scope->onEnd([this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    {
      std::unique_lock lock(mutex_);
      ++accepts_[key];
      if (failing_) return fail("relay unreachable");
      ++waiting_[key];
    }
    ready(true);
    std::shared_ptr<FakeViewer> viewer;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return scope->ended() || !arrivals_[key].empty(); });
      --waiting_[key];
      if (!scope->ended()) {
        viewer = arrivals_[key].front();
        arrivals_[key].pop_front();
        ++delivering_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
        --delivering_;
      }
    }
    ready(false);
    if (!viewer) return fail(scope->error());
    viewer->attach(scope->child());
    return viewer;
  }

  decltype(HostServices::accept) service() {
    return [this](const ScopePtr& scope, std::span<const std::uint8_t> key, const ReadyCallback& ready) {
      return accept(scope, key, ready);
    };
  }

  // Makes viewers arrive at once, one for each key.
  std::vector<std::shared_ptr<FakeViewer>> arrive(const std::vector<std::pair<SecretBytes, std::optional<Device>>>& who) {
    std::vector<std::shared_ptr<FakeViewer>> viewers;
    std::lock_guard lock(mutex_);
    for (const auto& [key, saves] : who) {
      viewers.push_back(std::make_shared<FakeViewer>(saves));
      arrivals_[std::string(asText(key))].push_back(viewers.back());
      made_.push_back(viewers.back());
    }
    changed_.notify_all();
    return viewers;
  }
  std::shared_ptr<FakeViewer> arrive(const SecretBytes& key, std::optional<Device> saves = std::nullopt) {
    return arrive({{key, std::move(saves)}}).front();
  }
  // Makes a viewer that the test has prepared arrive.
  void arrive(const SecretBytes& key, std::shared_ptr<FakeViewer> viewer) {
    std::lock_guard lock(mutex_);
    made_.push_back(viewer);
    arrivals_[std::string(asText(key))].push_back(std::move(viewer));
    changed_.notify_all();
  }

  // Lets go of every hold, so that a test that failed half-way can still end.
  void releaseAll() {
    std::vector<std::shared_ptr<FakeViewer>> viewers;
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
      changed_.notify_all();
      viewers = made_;
    }
    for (const auto& viewer : viewers) {
      viewer->allowSave();
      viewer->releaseEnd();
    }
  }

  // While held, an accepted viewer is not handed to its listener yet.
  void hold(bool holding) {
    std::lock_guard lock(mutex_);
    holding_ = holding;
    changed_.notify_all();
  }
  int delivering() {
    std::lock_guard lock(mutex_);
    return delivering_;
  }

  void setFailing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  int waiting(std::span<const std::uint8_t> key) {
    std::lock_guard lock(mutex_);
    return waiting_[std::string(asText(key))];
  }
  int accepts(std::span<const std::uint8_t> key) {
    std::lock_guard lock(mutex_);
    return accepts_[std::string(asText(key))];
  }
  int waitingTotal() {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [key, n] : waiting_) total += n;
    return total;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // By key bytes.
  std::map<std::string, std::deque<std::shared_ptr<FakeViewer>>> arrivals_;
  std::map<std::string, int> waiting_, accepts_;
  std::vector<std::shared_ptr<FakeViewer>> made_;
  bool failing_ = false, holding_ = false;
  int delivering_ = 0;
};

// Alarms that go off only when a test moves their time on.
class FakeAlarms {
 public:
  Alarm alarm() {
    return [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      std::lock_guard lock(mutex_);
      pending_.emplace(now_ + delay, std::move(fn));
      ++set_;
    };
  }
  // How many alarms have been set so far.
  int set() {
    std::lock_guard lock(mutex_);
    return set_;
  }

  // Moves time on by `by` and runs every alarm that falls due, in time order,
  // on the calling thread: when this returns, they have all run.
  void advance(std::chrono::milliseconds by) {
    std::unique_lock lock(mutex_);
    const auto until = now_ + by;
    while (!pending_.empty() && pending_.begin()->first <= until) {
      auto due = pending_.extract(pending_.begin());
      now_ = due.key();
      lock.unlock();
      due.mapped()();
      lock.lock();
    }
    now_ = until;
  }

 private:
  std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> pending_;
  int set_ = 0;
};

class FakeDesktop : public Desktop {
 public:
  Result<Bytes> Frame() override { return Bytes{}; }
  void Input(const Event&) override {}
  void Release() override {}
  std::atomic<int> closes{0};
};

// Seals by prefixing a marker; writes can be made to fail.
class FakeProtection : public DataProtection {
 public:
  Result<SecretBytes> protect(std::span<const std::uint8_t> plaintext) const override {
    if (failing) return fail("protect failed");
    SecretBytes blob{'S'};
    blob.insert(blob.end(), plaintext.begin(), plaintext.end());
    return blob;
  }
  Result<SecretBytes> unprotect(std::span<const std::uint8_t> blob) const override {
    if (blob.empty() || blob[0] != 'S') return fail("damaged");
    return SecretBytes(blob.begin() + 1, blob.end());
  }
  std::atomic<bool> failing{false};
};

// The pairing key of a fake phrase: its bytes, padded to 32.
inline SecretBytes fakePhraseKey(std::string_view phrase) {
  SecretBytes key(32, '.');
  std::copy_n(phrase.begin(), std::min<std::size_t>(phrase.size(), 32), key.begin());
  return key;
}

inline SecretBytes deviceKey(std::uint8_t n) { return SecretBytes(32, n); }

}  // namespace orvalis::testing
