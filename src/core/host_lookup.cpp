#include "core/host_lookup.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/guard.h"

namespace orvalis {
namespace {

using Answer = Result<std::vector<HostAddress>>;

// One resolver call in flight; its thread and every waiter share it.
struct Pending {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<Answer> answer;
};

// The lookups in flight by name. Never destroyed: a resolver thread may still
// finish while the process exits.
struct InFlight {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Pending>> byName;
};
InFlight& inFlight() {
  static auto* table = new InFlight;
  return *table;
}

#ifdef _WIN32
// Windows' resolver works only after the process has started Winsock; the
// process keeps it started until it exits.
void startSockets() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
void startSockets() {}
#endif

std::optional<HostAddress> ipLiteral(const std::string& host) {
  startSockets();
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return HostAddress{host, false};
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return HostAddress{host, true};
  return std::nullopt;
}

Answer resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found); status != 0) {
    return fail(std::string("lookup ") + host + ": " + gai_strerror(status));
  }
  ScopeExit release([found] { freeaddrinfo(found); });
  std::vector<HostAddress> addresses;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    char numeric[NI_MAXHOST];
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    addresses.push_back({numeric, entry->ai_family == AF_INET6});
  }
  if (addresses.empty()) return fail("lookup " + host + ": no address");
  return addresses;
}

void finish(const std::string& host, const std::shared_ptr<Pending>& pending, Answer answer) {
  {
    auto& table = inFlight();
    std::lock_guard lock(table.mutex);
    if (auto entry = table.byName.find(host); entry != table.byName.end() && entry->second == pending)
      table.byName.erase(entry);
  }
  {
    std::lock_guard lock(pending->mutex);
    pending->answer = std::move(answer);
  }
  pending->answered.notify_all();
}

// The lookup of `host` in flight, started here if there is none.
Result<std::shared_ptr<Pending>> join(const std::string& host) {
  auto& table = inFlight();
  std::lock_guard lock(table.mutex);
  if (auto entry = table.byName.find(host); entry != table.byName.end()) return entry->second;
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([host, pending] { finish(host, pending, resolve(host)); }).detach();
  } catch (const std::system_error&) {
    return fail("lookup " + host + ": no thread");
  }
  table.byName.emplace(host, pending);
  return pending;
}

}  // namespace

Result<std::vector<HostAddress>> lookUpHost(const ScopePtr& scope, const std::string& host) {
  if (scope->ended()) return fail(scope->error());
  if (auto literal = ipLiteral(host)) return std::vector<HostAddress>{*literal};
  auto pending = join(host);
  if (!pending) return fail(pending.error());
  auto wake = scope->onEnd([pending = *pending] {
    { std::lock_guard lock(pending->mutex); }
    pending->answered.notify_all();
  });
  std::unique_lock lock((*pending)->mutex);
  (*pending)->answered.wait(lock, [&] { return (*pending)->answer.has_value() || scope->ended(); });
  if ((*pending)->answer) return *(*pending)->answer;
  return fail(scope->error());
}

}  // namespace orvalis
