#include "relay/nats_bus.h"

#include <nats/nats.h>

#include <charconv>

#include <boost/asio/post.hpp>

#include "relay/nats_message.h"

namespace orvalis::relay {

namespace asio = boost::asio;

// What the client's own threads may touch: the io_context, and the bus while
// it lives (cleared before the bus goes; read on the relay's thread only).
struct NatsBus::Core {
  asio::io_context& ioc;
  NatsBus* bus = nullptr;
  natsConnection* connection = nullptr;
  std::function<void(const std::string&)> onEvent;
};

namespace {

// Connection events come on the client's threads.
void tell(natsConnection*, void* closure, const char* what) {
  auto* core = static_cast<NatsBus::Core*>(closure);
  asio::post(core->ioc, [core, text = std::string(what)] {
    if (core->bus && core->onEvent) core->onEvent(text);
  });
}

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

}  // namespace

NatsBus::NatsBus(asio::io_context& ioc) : ioc_(ioc) {}

std::unique_ptr<NatsBus> NatsBus::open(asio::io_context& ioc, const BusOptions& options, std::string inbox,
                                       std::function<void(const std::string&)> onEvent,
                                       std::function<bool(const BusMessage&)> acceptReply, std::string& error) {
  std::unique_ptr<NatsBus> bus(new NatsBus(ioc));
  bus->core_ = std::make_shared<Core>(Core{ioc, bus.get(), nullptr, std::move(onEvent)});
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
  if (s == NATS_OK)
    s = natsOptions_SetDisconnectedCB(opts, [](natsConnection* nc, void* c) { tell(nc, c, "disconnected"); }, core);
  if (s == NATS_OK)
    s = natsOptions_SetReconnectedCB(opts, [](natsConnection* nc, void* c) { tell(nc, c, "connected"); }, core);
  if (s == NATS_OK) s = nats_SetMessageDeliveryPoolSize(1);
  // A first try that says why it failed, which the client's tries in the
  // background do not (a server that refuses the certificate or the
  // password would otherwise be retried in silence).
  if (s == NATS_OK) {
    const natsStatus first = natsConnection_Connect(&core->connection, opts);
    if (first != NATS_OK) {
      tell(nullptr, core, ("failed: " + statusText(first)).c_str());
      core->connection = nullptr;
      s = natsOptions_SetRetryOnFailedConnect(opts, true, [](natsConnection* nc, void* c) { tell(nc, c, "connected"); },
                                              core);
      if (s == NATS_OK) s = natsConnection_Connect(&core->connection, opts);
      if (s == NATS_NOT_YET_CONNECTED) s = NATS_OK;  // it goes on trying in the background
    }
  }
  if (s == NATS_OK && natsConnection_Status(core->connection) == NATS_CONN_STATUS_CONNECTED)
    tell(core->connection, core, "connected");
  if (s != NATS_OK) error = statusText(s);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) return nullptr;
  bus->subscribe(bus->inbox_ + ".>", [raw = bus.get()](BusMessage message) { raw->onInbox(std::move(message)); });
  return bus;
}

NatsBus::~NatsBus() {
  core_->bus = nullptr;
  // Closed first, the connection drops its subscriptions itself; destroying
  // them before would leave the delivery thread a notice that nobody frees.
  if (core_->connection) natsConnection_Close(core_->connection);
  for (auto& [id, subscription] : subscriptions_) natsSubscription_Destroy(subscription.sub);
  if (core_->connection) natsConnection_Destroy(core_->connection);
  // The client's threads may still hold the core: wait until they are gone.
  nats_CloseAndWait(2000);
}

bool NatsBus::connected() const {
  return core_->connection && natsConnection_Status(core_->connection) == NATS_CONN_STATUS_CONNECTED;
}

std::uint64_t NatsBus::subscribe(const std::string& subject, Handler handler) {
  natsSubscription* sub = nullptr;
  const auto onMessage = [](natsConnection*, natsSubscription* from, natsMsg* msg, void* closure) {
    auto* core = static_cast<Core*>(closure);
    const auto id = static_cast<std::uint64_t>(natsSubscription_GetID(from));
    asio::post(core->ioc, [core, id, message = busMessageOf(msg)]() mutable {
      if (!core->bus) return;
      auto& subscriptions = core->bus->subscriptions_;
      auto it = subscriptions.find(id);
      if (it == subscriptions.end()) return;
      // The handler may unsubscribe: it stays alive until it returns.
      Handler handler = std::move(it->second.handler);
      // Nothing that comes from NATS may end the relay's thread.
      try {
        handler(std::move(message));
      } catch (const std::exception&) {
        if (core->onEvent) core->onEvent("unhandled");
      }
      it = subscriptions.find(id);
      if (it != subscriptions.end() && !it->second.handler) it->second.handler = std::move(handler);
    });
    natsMsg_Destroy(msg);
  };
  if (natsConnection_Subscribe(&sub, core_->connection, subject.c_str(), onMessage, core_.get()) != NATS_OK) return 0;
  // The relay's thread keeps up; the client's default bound would drop
  // messages of a busy room during a burst.
  natsSubscription_SetPendingLimits(sub, -1, 64 * 1024 * 1024);
  const auto id = static_cast<std::uint64_t>(natsSubscription_GetID(sub));
  subscriptions_[id] = Subscription{sub, std::move(handler)};
  return id;
}

void NatsBus::unsubscribe(std::uint64_t id) {
  const auto it = subscriptions_.find(id);
  if (it == subscriptions_.end()) return;
  natsSubscription_Unsubscribe(it->second.sub);
  natsSubscription_Destroy(it->second.sub);
  subscriptions_.erase(it);
}

bool NatsBus::publish(const BusMessage& message) {
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, message.subject.c_str(), message.reply.empty() ? nullptr : message.reply.c_str(),
                                message.payload.data(), static_cast<int>(message.payload.size()));
  for (const auto& [key, value] : message.headers)
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, key.c_str(), value.c_str());
  if (s == NATS_OK) s = natsConnection_PublishMsg(core_->connection, msg);
  natsMsg_Destroy(msg);
  return s == NATS_OK;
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
