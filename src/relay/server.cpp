// The relay's network side on Boost.Beast: the listener, admission by the
// connection bounds, and the I/O threads that run the sessions.
#include "relay/server.h"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/err.h>

#include "relay/client_address.h"
#include "relay/cluster_rooms.h"
#include "relay/connection_gate.h"
#include "relay/log.h"
#include "relay/memory_return.h"
#include "relay/open_files.h"
#include "relay/origin_check.h"
#include "relay/session.h"

namespace orvalis::relay {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long the listener rests when the process or the system is out of
// descriptors or memory: the waiting connections stay queued meanwhile.
constexpr std::chrono::milliseconds kAcceptPause{100};

// A TLS record holds a whole message with its WebSocket header.
constexpr std::size_t kMaxRecord = kMaxMessage + 16;

// A quarter of the slots is kept for established connections, and more than
// a quarter half-open at once is pressure.
GateLimits gateLimits(const Limits& limits) {
  return {.total = limits.maxConnections,
          .perAddress = limits.maxPerAddress,
          .halfOpenPerAddress = limits.maxHalfOpenPerAddress,
          .reserve = limits.maxConnections / 4,
          .pressure = limits.maxConnections / 4,
          .handshake = limits.handshakeTimeout,
          .pressedHandshake = limits.pressedHandshakeTimeout};
}

// A refusal's kind in the log, and the text after the client's address.
std::pair<std::string_view, std::string_view> describe(Refusal refusal) {
  switch (refusal) {
    case Refusal::address:
      return {"refused: too many connections from one address", "refused: too many connections from its address"};
    case Refusal::halfOpen:
      return {"refused: too many handshakes from one address", "refused: too many connections in their handshake from its address"};
    case Refusal::full:
      break;
  }
  return {"refused: every slot taken", "refused: too many connections (every slot taken)"};
}

bool isShortage(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// One io_context per I/O thread. The first also runs the listener, the log's
// waits, the signals and a cluster's room space.
class IoThreads {
 public:
  explicit IoThreads(std::size_t count) {
    // Not the one-thread hint: that lets a thread's posts to itself overtake
    // those of other threads, and a session's messages must reach it in the
    // order they were scheduled, from whichever thread.
    for (std::size_t i = 0; i < count; ++i) contexts_.push_back(std::make_unique<asio::io_context>());
  }
  asio::io_context& first() { return *contexts_.front(); }
  // The context for the next connection, in turn.
  asio::io_context& next() { return *contexts_[next_++ % contexts_.size()]; }
  std::size_t size() const { return contexts_.size(); }
  // Runs every context, the first on the calling thread, until stop().
  void run() {
    // A thread without connections waits for some rather than ending.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (auto& context : contexts_) work.push_back(asio::make_work_guard(*context));
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([this, i] { contexts_[i]->run(); });
    contexts_.front()->run();
    for (auto& thread : threads) thread.join();
  }
  void stop() {
    for (auto& context : contexts_) context->stop();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::size_t next_ = 0;
};

// The processors this process may run on.
std::size_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

class Server {
 public:
  Server(IoThreads& threads, SSL_CTX* tls, const Limits& limits, Log& log, std::unique_ptr<RoomSpace> rooms,
         MemoryReturnSettings memoryReturn)
      : threads_(threads),
        rooms_(std::move(rooms)),
        state_{tls, limits, *rooms_, log},
        acceptor_(threads.first()),
        pause_(threads.first()),
        gate_(std::make_shared<ConnectionGate>(gateLimits(limits))),
        memoryReturn_(threads.first(), gate_, log, std::move(memoryReturn)) {}

  void serveFiles(const WebFiles* web) { state_.web = web; }
  void checkOrigins(OriginCheck origins) { state_.origins = std::move(origins); }

  error_code listen(const tcp::endpoint& endpoint) {
    error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  }
  tcp::endpoint local() const { return acceptor_.local_endpoint(); }
  void stop() {
    error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
    memoryReturn_.stop();
  }
  // Freed memory goes back to the system as the connections fall.
  void returnMemory() { memoryReturn_.start(); }

  // Each connection is accepted onto the next I/O thread, which runs it from then on.
  void acceptNext() {
    acceptor_.async_accept(threads_.next(), [this](const error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (isShortage(ec)) return rest(ec);
      if (!ec) {
        if (short_) state_.log("accepting connections again");
        short_ = false;
        admit(std::move(socket));
      }
      // The connections shed to admit this one close their sockets on their
      // own threads: the next is accepted once their descriptors are free.
      if (shedding_ > 0) acceptWaits_ = true;
      else acceptNext();
    });
  }

 private:
  // Retrying at once would spin: the connection that failed is still queued.
  void rest(const error_code& ec) {
    if (!short_) state_.log("cannot accept connections: " + ec.message() + "; retrying every 100 ms");
    short_ = true;
    pause_.expires_after(kAcceptPause);
    pause_.async_wait([this](const error_code& ec) {
      if (!ec) acceptNext();
    });
  }

  void admit(tcp::socket socket) {
    error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    ClientAddress client = describeClient(remote);
    const auto decision = gate_->admit(client.group, ConnectionGate::Clock::now());
    if (!decision.ticket) {
      const auto [kind, text] = describe(decision.refusal);
      state_.log.throttled(kind, client.shown + " " + std::string(text));
      return;  // the socket closes as it goes out of scope
    }
    socket.set_option(tcp::no_delay(true), ec);  // forwarded messages go out at once
    auto session = std::make_shared<Session>(state_, gate_, *decision.ticket, std::move(socket), std::move(client));
    // Shed from the thread that admits another: the session ends on its
    // own, and says so to this thread.
    gate_->onShed(*decision.ticket, [this, weak = std::weak_ptr(session)] {
      auto shed = weak.lock();
      if (!shed) return;
      ++shedding_;
      shed->schedule([this, weak] {
        if (auto held = weak.lock()) held->shed();
        asio::post(threads_.first(), [this] { shedDone(); });
      });
    });
    session->schedule([session] { session->start(); });
  }

  void shedDone() {
    if (--shedding_ > 0 || !acceptWaits_) return;
    acceptWaits_ = false;
    if (acceptor_.is_open()) acceptNext();
  }

  IoThreads& threads_;
  std::size_t shedding_ = 0;  // shed connections whose sockets are still open
  bool acceptWaits_ = false;   // the next accept waits for them
  std::unique_ptr<RoomSpace> rooms_;
  ServerState state_;
  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  bool short_ = false;  // out of descriptors or memory, and said so
  // Shared with the sessions, which may outlive the server when the io_context
  // drops them at exit.
  std::shared_ptr<ConnectionGate> gate_;
  MemoryReturn memoryReturn_;  // counts on the gate
};

std::optional<tcp::endpoint> parseListen(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const std::string_view digits = std::string_view(text).substr(colon + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc{} || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
  error_code bad;
  const auto address = asio::ip::make_address(host, bad);
  if (!bad) return tcp::endpoint(address, static_cast<std::uint16_t>(port));
  // A name such as localhost: its first address.
  asio::io_context lookup;
  tcp::resolver resolver(lookup);
  const auto found = resolver.resolve(host, std::string(digits), bad);
  if (bad || found.empty()) return std::nullopt;
  return found.begin()->endpoint();
}

// OpenSSL's own text says more than the category's generic one.
std::string describeTls(const error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return ec.message();
  char text[256];
  ERR_error_string_n(static_cast<unsigned long>(ec.value()), text, sizeof text);
  return text;
}

}  // namespace

int serve(const Options& options) {
  const auto endpoint = parseListen(options.listen);
  if (!endpoint) {
    std::cerr << "orvalis-relay: --listen wants ADDRESS:PORT (an address or a name that resolves), e.g. 127.0.0.1:8443\n";
    return 2;
  }
  ssl::context tls(ssl::context::tls_server);
  error_code ec;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                  ec);
  if (!ec) tls.use_certificate_chain_file(options.cert, ec);
  if (ec) {
    std::cerr << "orvalis-relay: certificate " << options.cert << ": " << describeTls(ec) << "\n";
    return 1;
  }
  tls.use_private_key_file(options.key, ssl::context::pem, ec);
  if (ec) {
    std::cerr << "orvalis-relay: key " << options.key << ": " << describeTls(ec) << "\n";
    return 1;
  }
  tuneForIdleConnections(tls.native_handle(), kMaxRecord);

  // OpenSSL writes to the sockets itself, and a write to a connection that the
  // client has reset must be an error, not a signal that ends the relay.
  std::signal(SIGPIPE, SIG_IGN);
  const std::size_t openFiles = raiseOpenFileLimit();
  Limits limits = options.limits;
  // A cluster's room space runs on one thread: so does the node.
  const std::size_t threadCount = options.cluster.empty() ? (options.threads > 0 ? options.threads : usableProcessors()) : 1;
  if (limits.maxConnections == 0) limits.maxConnections = defaultMaxConnections(openFiles, threadCount);

  // Outlives the server and the sessions, which serve from it.
  std::optional<WebFiles> web;
  if (!options.web.empty()) {
    std::string why;
    web = WebFiles::load(options.web, why);
    if (!web) {
      std::cerr << "orvalis-relay: --web " << why << "\n";
      return 1;
    }
  }

  // The server goes before the log and the io_contexts, and the sessions that
  // the contexts still hold go with them: they use only the gate then. A
  // context holds only sessions of its own thread (what goes to another
  // thread holds the receiving session), so they may go in any order.
  IoThreads threads(threadCount);
  asio::io_context& ioc = threads.first();
  Log log(ioc, STDOUT_FILENO);
  std::unique_ptr<RoomSpace> rooms;
  if (options.cluster.empty()) {
    rooms = std::make_unique<Rooms>(limits.maxPending, limits.maxPendingBytes);
  } else {
    std::string error;
    rooms = ClusterRooms::open(ioc, log, limits.maxPending, limits.maxPendingBytes,
                               {.servers = options.cluster, .ca = options.clusterCa, .credentials = options.clusterCredentials,
                                .user = options.clusterUser, .password = {}, .name = {},
                                .sendBuffer = options.clusterSendBuffer},
                               options.clusterKey, options.clusterPasswordFile, error);
    if (!rooms) {
      std::cerr << "orvalis-relay: " << error << "\n";
      return 1;
    }
  }
  Server server(threads, tls.native_handle(), limits, log, std::move(rooms), options.memoryReturn);
  if (web) server.serveFiles(&*web);
  if (auto failed = server.listen(*endpoint)) {
    std::cerr << "orvalis-relay: listen on " << options.listen << ": " << failed.message() << "\n";
    return 1;
  }
  const auto local = server.local();
  const std::string shown = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
  log("listening on " + shown + ":" + std::to_string(local.port()));
  const OriginCheck origins = originsFor(options.publicOrigin, options.webOrigins, local.port());
  if (web) {
    web->allowConnections(origins.sockets());
    log("serving the browser viewer from " + options.web);
    for (const auto& skipped : web->skipped()) log("not serving " + skipped);
  }
  std::string pages;
  for (const auto& origin : origins.all()) pages += " " + origin;
  log("pages that may open the WebSocket route:" + pages);
  server.checkOrigins(origins);
  log("up to " + std::to_string(limits.maxConnections) + " connections (open-file limit " + std::to_string(openFiles) + "), " +
      std::to_string(threads.size()) + (threads.size() == 1 ? " I/O thread" : " I/O threads"));
  if (openFiles < reservedFiles(threadCount) || limits.maxConnections > openFiles - reservedFiles(threadCount))
    log("warning: the open-file limit is too low for --max-connections; connections wait when it is reached");
  server.acceptNext();
  server.returnMemory();

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const error_code&, int) {
    log("stopping");
    server.stop();
    threads.stop();
  });
  threads.run();
  return 0;
}

}  // namespace orvalis::relay
