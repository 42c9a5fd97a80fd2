#include "relay/nats_bus.h"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/post.hpp>

#include "relay/nats_message.h"

namespace orvalis::relay {

namespace asio = boost::asio;

// What the client's own threads and the writer may touch: the io_context, the
// queue of what goes out, and the bus while it lives (cleared before the bus
// goes; read on the relay's thread only).
struct NatsBus::Core {
  struct Publish {
    BusMessage message;
  };
  struct Subscribe {
    std::uint64_t id;
    std::string subject;
  };
  struct Unsubscribe {
    std::uint64_t id;
  };
  using Op = std::variant<Publish, Subscribe, Unsubscribe>;

  Core(asio::io_context& ioc, NatsBus* bus, std::function<void(const std::string&)> onEvent, std::size_t sendBuffer)
      : ioc(ioc), bus(bus), onEvent(std::move(onEvent)), sendBuffer(sendBuffer) {}

  asio::io_context& ioc;
  NatsBus* bus = nullptr;
  natsConnection* connection = nullptr;
  std::function<void(const std::string&)> onEvent;
  std::atomic<bool> connected{false};

  // The writer's queue. `epoch` counts the connection's changes: a writer
  // that found the server not taking messages waits for the next one.
  const std::size_t sendBuffer;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Op> queue;
  std::size_t queuedBytes = 0;
  std::uint64_t epoch = 0;
  bool stopping = false;
  std::thread writer;

  // The client's subscriptions, by the bus's number: the writer's alone.
  std::map<std::uint64_t, natsSubscription*> subscriptions;

  void post(std::string text) {
    asio::post(ioc, [this, text = std::move(text)] {
      if (bus && onEvent) onEvent(text);
    });
  }
  void changed(bool now) {
    connected = now;
    {
      std::lock_guard lock(mutex);
      ++epoch;
    }
    wake.notify_all();
  }
  void write();
  natsStatus run(Op& op);
};

namespace {

// The bus of each connection, for the delivery thread: a subscription's
// closure is the bus's number for it. The lock is never held across a call
// into the client, whose delivery thread may hold the client's own locks.
std::mutex registryMutex;
std::map<natsConnection*, NatsBus::Core*> registry;

// How long a write to a server may take before the client gives it up; the
// pings then find the connection stale and the client moves on.
constexpr std::int64_t kWriteDeadlineMs = 2000;
// How long the writer waits, after a server took nothing, before it tries
// again on the same connection.
constexpr auto kStalledRetry = std::chrono::seconds(1);

// The client's text for the last error, without the place in its source
// that it starts with ("(conn.c:733): ").
std::string statusText(natsStatus status) {
  const char* text = nats_GetLastError(nullptr);
  std::string out = text && *text ? text : natsStatus_GetText(status);
  if (out.starts_with("(")) {
    const auto end = out.find("): ");
    if (end != std::string::npos) out.erase(0, end + 3);
  }
  return out;
}

std::size_t sizeOf(const NatsBus::Core::Op& op) {
  const auto* publish = std::get_if<NatsBus::Core::Publish>(&op);
  if (!publish) return 64;
  std::size_t size = 64 + publish->message.subject.size() + publish->message.reply.size() + publish->message.payload.size();
  for (const auto& [key, value] : publish->message.headers) size += key.size() + value.size() + 4;
  return size;
}

// Connection events come on the client's threads.
void tell(natsConnection*, void* closure, const char* what) {
  static_cast<NatsBus::Core*>(closure)->post(what);
}

void onDisconnected(natsConnection* nc, void* closure) {
  auto* core = static_cast<NatsBus::Core*>(closure);
  core->changed(false);
  const char* why = nullptr;
  natsConnection_GetLastError(nc, &why);
  core->post(std::string("disconnected: ") + (why && *why ? why : "connection lost"));
}

void onConnected(natsConnection*, void* closure) {
  auto* core = static_cast<NatsBus::Core*>(closure);
  core->changed(true);
  core->post("connected");
}

}  // namespace

natsStatus NatsBus::Core::run(Op& op) {
  if (auto* publish = std::get_if<Publish>(&op)) {
    const BusMessage& message = publish->message;
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, message.subject.c_str(), message.reply.empty() ? nullptr : message.reply.c_str(),
                                  message.payload.data(), static_cast<int>(message.payload.size()));
    for (const auto& [key, value] : message.headers)
      if (s == NATS_OK) s = natsMsgHeader_Set(msg, key.c_str(), value.c_str());
    if (s == NATS_OK) s = natsConnection_PublishMsg(connection, msg);
    natsMsg_Destroy(msg);
    return s;
  }
  if (auto* subscribe = std::get_if<Subscribe>(&op)) {
    const auto onMessage = [](natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
      const auto id = reinterpret_cast<std::uintptr_t>(closure);
      std::lock_guard lock(registryMutex);
      if (const auto it = registry.find(nc); it != registry.end()) {
        asio::post(it->second->ioc, [core = it->second, id, message = busMessageOf(msg)]() mutable {
          if (core->bus) core->bus->deliver(id, std::move(message));
        });
      }
      natsMsg_Destroy(msg);
    };
    natsSubscription* sub = nullptr;
    const natsStatus s = natsConnection_Subscribe(&sub, connection, subscribe->subject.c_str(), onMessage,
                                                  reinterpret_cast<void*>(static_cast<std::uintptr_t>(subscribe->id)));
    if (s != NATS_OK) return s;
    // The relay's thread keeps up; the client's default bound would drop
    // messages of a busy room during a burst.
    natsSubscription_SetPendingLimits(sub, -1, 64 * 1024 * 1024);
    subscriptions[subscribe->id] = sub;
    return NATS_OK;
  }
  const auto id = std::get<Unsubscribe>(op).id;
  const auto it = subscriptions.find(id);
  if (it == subscriptions.end()) return NATS_OK;
  const natsStatus s = natsSubscription_Unsubscribe(it->second);
  natsSubscription_Destroy(it->second);
  subscriptions.erase(it);
  return s;
}

void NatsBus::Core::write() {
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return stopping || !queue.empty(); });
    if (stopping) return;
    Op op = std::move(queue.front());
    queue.pop_front();
    queuedBytes -= sizeOf(op);
    const std::uint64_t before = epoch;
    lock.unlock();
    const natsStatus s = run(op);
    lock.lock();
    if (s == NATS_OK || !std::holds_alternative<Publish>(op)) continue;
    // The server did not take it in time, or the client's buffer for the
    // reconnection is full: what was not written is lost (each pairing asks
    // for it again once connected), and the queue waits for the connection
    // to change, filling meanwhile, rather than blocking on every message.
    lock.unlock();
    post("stalled: " + statusText(s));
    lock.lock();
    wake.wait_for(lock, kStalledRetry, [&] { return stopping || epoch != before; });
  }
}

NatsBus::NatsBus(asio::io_context& ioc) : ioc_(ioc) {}

std::unique_ptr<NatsBus> NatsBus::open(asio::io_context& ioc, const BusOptions& options, std::string inbox,
                                       std::function<void(const std::string&)> onEvent,
                                       std::function<bool(const BusMessage&)> acceptReply, std::string& error) {
  std::unique_ptr<NatsBus> bus(new NatsBus(ioc));
  bus->core_ = std::make_shared<Core>(ioc, bus.get(), std::move(onEvent), options.sendBuffer);
  bus->inbox_ = std::move(inbox);
  bus->acceptReply_ = std::move(acceptReply);
  Core* core = bus->core_.get();

  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  std::vector<const char*> urls;
  for (const auto& url : options.servers) urls.push_back(url.c_str());
  if (s == NATS_OK) s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
  // The servers in the order given: an operator names the nearest first.
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts, true);
  if (s == NATS_OK && !options.name.empty()) s = natsOptions_SetName(opts, options.name.c_str());
  if (s == NATS_OK && !options.ca.empty()) s = natsOptions_SetSecure(opts, true);
  if (s == NATS_OK && !options.ca.empty()) s = natsOptions_LoadCATrustedCertificates(opts, options.ca.c_str());
  if (s == NATS_OK && !options.credentials.empty())
    s = natsOptions_SetUserCredentialsFromFiles(opts, options.credentials.c_str(), nullptr);
  if (s == NATS_OK && !options.user.empty())
    s = natsOptions_SetUserInfo(opts, options.user.c_str(), options.password.c_str());
  // One delivery thread for every subscription: the relay sees the messages in
  // the order the server sent them, replies and room traffic alike.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts, true);
  if (s == NATS_OK) s = natsOptions_SetNoEcho(opts, true);
  // Each message goes out as it is published rather than when the client's
  // flusher next runs: a pairing's messages are few and wait for each other.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 250);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 2000);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, 2000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 2);
  // A server that stops reading holds a write no longer than this; the
  // unanswered pings then end the connection and the client moves on.
  if (s == NATS_OK) s = natsOptions_SetWriteDeadline(opts, kWriteDeadlineMs);
  // What waits for the next server while the client reconnects: as much as
  // the bus's own queue, which fills after it.
  if (s == NATS_OK)
    s = natsOptions_SetReconnectBufSize(opts, static_cast<int>(std::min<std::size_t>(options.sendBuffer, 1u << 30)));
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, onDisconnected, core);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, onConnected, core);
  if (s == NATS_OK) s = nats_SetMessageDeliveryPoolSize(1);
  // A first try that says why it failed, which the client's tries in the
  // background do not (a server that refuses the certificate or the
  // password would otherwise be retried in silence).
  if (s == NATS_OK) {
    const natsStatus first = natsConnection_Connect(&core->connection, opts);
    if (first != NATS_OK) {
      tell(nullptr, core, ("failed: " + statusText(first)).c_str());
      core->connection = nullptr;
      s = natsOptions_SetRetryOnFailedConnect(opts, true, onConnected, core);
      if (s == NATS_OK) s = natsConnection_Connect(&core->connection, opts);
      if (s == NATS_NOT_YET_CONNECTED) s = NATS_OK;  // it goes on trying in the background
    }
  }
  if (s == NATS_OK && natsConnection_Status(core->connection) == NATS_CONN_STATUS_CONNECTED) onConnected(core->connection, core);
  if (s != NATS_OK) error = statusText(s);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) return nullptr;
  {
    std::lock_guard lock(registryMutex);
    registry[core->connection] = core;
  }
  core->writer = std::thread([core] { core->write(); });
  bus->subscribe(bus->inbox_ + ".>", [raw = bus.get()](BusMessage message) { raw->onInbox(std::move(message)); });
  return bus;
}

NatsBus::~NatsBus() {
  core_->bus = nullptr;
  if (core_->writer.joinable()) {
    {
      std::lock_guard lock(core_->mutex);
      core_->stopping = true;
    }
    core_->wake.notify_all();
    core_->writer.join();
  }
  // Closed first, the connection drops its subscriptions itself; destroying
  // them before would leave the delivery thread a notice that nobody frees.
  if (core_->connection) natsConnection_Close(core_->connection);
  for (auto& [id, sub] : core_->subscriptions) natsSubscription_Destroy(sub);
  if (core_->connection) natsConnection_Destroy(core_->connection);
  // The client's threads may still hold the core: wait until they are gone.
  nats_CloseAndWait(2000);
  std::lock_guard lock(registryMutex);
  registry.erase(core_->connection);
}

bool NatsBus::connected() const { return core_->connected; }

namespace {

// Queues for the writer when the queue then holds at most `limit` bytes.
bool enqueue(NatsBus::Core& core, NatsBus::Core::Op op, std::size_t limit) {
  const std::size_t size = sizeOf(op);
  {
    std::lock_guard lock(core.mutex);
    if (core.queuedBytes + size > limit) return false;
    core.queuedBytes += size;
    core.queue.push_back(std::move(op));
  }
  core.wake.notify_one();
  return true;
}

}  // namespace

std::uint64_t NatsBus::subscribe(const std::string& subject, Handler handler) {
  const std::uint64_t id = nextSubscription_++;
  subscriptions_[id] = std::move(handler);
  enqueue(*core_, Core::Subscribe{id, subject}, SIZE_MAX);
  return id;
}

void NatsBus::unsubscribe(std::uint64_t id) {
  if (subscriptions_.erase(id)) enqueue(*core_, Core::Unsubscribe{id}, SIZE_MAX);
}

void NatsBus::deliver(std::uint64_t id, BusMessage message) {
  auto it = subscriptions_.find(id);
  if (it == subscriptions_.end()) return;
  // The handler may unsubscribe: it stays alive until it returns.
  Handler handler = std::move(it->second);
  // Nothing that comes from NATS may end the relay's thread.
  try {
    handler(std::move(message));
  } catch (const std::exception&) {
    if (core_->onEvent) core_->onEvent("unhandled");
  }
  it = subscriptions_.find(id);
  if (it != subscriptions_.end() && !it->second) it->second = std::move(handler);
}

bool NatsBus::publish(const BusMessage& message, bool bulk) {
  const std::size_t limit = bulk ? core_->sendBuffer : 2 * core_->sendBuffer;
  return enqueue(*core_, Core::Publish{message}, limit);
}

void NatsBus::request(const MakeRequest& make, std::chrono::milliseconds limit, ReplyHandler done) {
  if (!connected()) return done(Reply::unreachable, {});
  const std::uint64_t id = nextRequest_++;
  const std::string reply = inbox_ + "." + std::to_string(id);
  auto timer = std::make_unique<asio::steady_timer>(ioc_, limit);
  timer->async_wait([this, id](const boost::system::error_code& ec) {
    if (ec) return;
    const auto it = pending_.find(id);
    if (it == pending_.end()) return;
    auto handler = std::move(it->second.done);
    pending_.erase(it);
    handler(Reply::timedOut, {});
  });
  pending_[id] = Pending{std::move(timer), std::move(done)};
  if (!publish(make(reply))) {
    auto handler = std::move(pending_[id].done);
    pending_.erase(id);
    handler(Reply::unreachable, {});
  }
}

void NatsBus::onInbox(BusMessage message) {
  const std::string_view number = std::string_view(message.subject).substr(message.subject.rfind('.') + 1);
  std::uint64_t id = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), id).ec != std::errc{}) return;
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;  // late: already timed out
  if (!message.noResponders && acceptReply_ && !acceptReply_(message)) return;
  auto handler = std::move(it->second.done);
  pending_.erase(it);
  const bool none = message.noResponders;
  handler(none ? Reply::noResponders : Reply::answered, std::move(message));
}

}  // namespace orvalis::relay
