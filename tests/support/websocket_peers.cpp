#include "support/websocket_peers.h"

#include <poll.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/test_certs.h"

namespace orvalis::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Stream = websocket::stream<ssl::stream<tcp::socket>>;

void limitBlocking(int fd) {
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

std::optional<WebSocketMessage> readMessage(Stream& ws, int& closeCode) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws.read(buffer, ec);
  if (ec) {
    // A close frame that arrived is kept even when the teardown after it failed.
    closeCode = ws.reason().code;
    return std::nullopt;
  }
  const auto* begin = static_cast<const std::uint8_t*>(buffer.cdata().data());
  return WebSocketMessage{ws.got_binary(), Bytes(begin, begin + buffer.size())};
}

bool sendMessage(Stream& ws, bool binary, const Bytes& data) {
  beast::error_code ec;
  ws.binary(binary);
  ws.write(asio::buffer(data), ec);
  return !ec;
}

}  // namespace

struct ScriptedConnection::Impl {
  Impl(tcp::socket socket, ssl::context& tls) : ws(std::move(socket), tls) {}
  Stream ws;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  int closeCode = 0;
  int pongs = 0;
};

ScriptedConnection::ScriptedConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScriptedConnection::~ScriptedConnection() = default;

bool ScriptedConnection::handshake() {
  beast::error_code ec;
  impl_->ws.next_layer().handshake(ssl::stream_base::server, ec);
  return !ec;
}

std::optional<HttpRequest> ScriptedConnection::readRequest() {
  beast::error_code ec;
  http::read(impl_->ws.next_layer(), impl_->buffer, impl_->request, ec);
  if (ec) return std::nullopt;
  HttpRequest out{std::string(impl_->request.target()), {}};
  for (const auto& field : impl_->request) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(field.value());
  }
  return out;
}

void ScriptedConnection::respond(int status) {
  const std::string response = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  beast::error_code ec;
  asio::write(impl_->ws.next_layer(), asio::buffer(response), ec);
  impl_->ws.next_layer().shutdown(ec);
}

bool ScriptedConnection::accept() {
  beast::error_code ec;
  impl_->ws.read_message_max(1 << 20);
  impl_->ws.control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++impl->pongs;
  });
  impl_->ws.accept(impl_->request, ec);
  return !ec;
}

bool ScriptedConnection::send(bool binary, const Bytes& data) { return sendMessage(impl_->ws, binary, data); }
std::optional<WebSocketMessage> ScriptedConnection::read() { return readMessage(impl_->ws, impl_->closeCode); }
int ScriptedConnection::closeCode() const { return impl_->closeCode; }
int ScriptedConnection::pongs() const { return impl_->pongs; }
bool ScriptedConnection::ping() {
  beast::error_code ec;
  impl_->ws.ping({}, ec);
  return !ec;
}

void ScriptedConnection::waitForClose() {
  char scratch[512];
  beast::error_code ec;
  while (!ec) impl_->ws.next_layer().next_layer().read_some(asio::buffer(scratch), ec);
}

struct ScriptedServer::Impl {
  Script script;
  ssl::context tls{ssl::context::tls_server};
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread loop;
  std::mutex mutex;
  std::vector<std::thread> connections;
  std::vector<int> fds;
  std::atomic<int> accepted{0};
  std::condition_variable acceptedChanged;  // under mutex
  std::uint16_t port = 0;

  void acceptNext() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      const int fd = socket.native_handle();
      limitBlocking(fd);
      std::lock_guard lock(mutex);
      ++accepted;
      acceptedChanged.notify_all();
      fds.push_back(fd);
      connections.emplace_back([this, fd, connection = std::make_unique<ScriptedConnection::Impl>(std::move(socket), tls)]() mutable {
        ScriptedConnection scripted(std::move(connection));
        script(scripted);
        // Forgotten before the socket closes, so that a reused number is never shut down.
        std::lock_guard lock(mutex);
        std::erase(fds, fd);
      });
      acceptNext();
    });
  }
};

ScriptedServer::ScriptedServer(Script script, const std::string& cert) : impl_(std::make_unique<Impl>()) {
  const auto& dir = testCertDir();
  impl_->script = std::move(script);
  impl_->tls.use_certificate_chain_file(dir + "/" + cert + ".pem");
  impl_->tls.use_private_key_file(dir + "/" + cert + ".key", ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptNext();
  impl_->loop = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

ScriptedServer::~ScriptedServer() {
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->acceptor.close(); });
  impl_->loop.join();
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : impl_->connections) thread.join();
}

std::uint16_t ScriptedServer::port() const { return impl_->port; }
std::string ScriptedServer::url(const std::string& host) const {
  return "wss://" + host + ":" + std::to_string(impl_->port) + "/direct/v1";
}
int ScriptedServer::accepted() const { return impl_->accepted; }
bool ScriptedServer::waitForAccepted(int count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->acceptedChanged.wait_for(lock, bound, [&] { return impl_->accepted >= count; });
}

struct TestWebSocketClient::Impl {
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_client};
  std::unique_ptr<Stream> ws;
  websocket::response_type response;
  int closeCode = 0;
};

TestWebSocketClient::TestWebSocketClient() : impl_(std::make_unique<Impl>()) {}
TestWebSocketClient::~TestWebSocketClient() = default;

int TestWebSocketClient::open(std::uint16_t port, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const ClientAddresses& addresses) {
  impl_->ws = std::make_unique<Stream>(impl_->ioc, impl_->tls);
  auto& socket = impl_->ws->next_layer().next_layer();
  beast::error_code ec;
  const tcp::endpoint server(asio::ip::make_address(addresses.server, ec), port);
  if (ec) return 0;
  if (!addresses.client.empty()) {
    const tcp::endpoint client(asio::ip::make_address(addresses.client, ec), 0);
    if (!ec) socket.open(client.protocol(), ec);
    if (!ec) socket.bind(client, ec);
    if (ec) return 0;
  }
  socket.connect(server, ec);
  if (ec) return 0;
  limitBlocking(socket.native_handle());
  impl_->ws->next_layer().handshake(ssl::stream_base::client, ec);
  if (ec) return 0;
  impl_->ws->read_message_max(1 << 20);
  impl_->ws->auto_fragment(false);
  impl_->ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  // The blocking handshake of this Boost leaves the response empty on a refusal.
  auto& response = impl_->response;
  response = {};
  impl_->ws->async_handshake(response, "localhost", target, [&ec](const beast::error_code& result) { ec = result; });
  impl_->ioc.run();
  impl_->ioc.restart();
  // Only an error of the WebSocket category comes with a whole HTTP response.
  if (ec && ec.category() != websocket::make_error_code(websocket::error::upgrade_declined).category()) return 0;
  if (ec && response.result_int() == 101) return 0;
  return response.result_int();
}

std::string TestWebSocketClient::responseHeader(const std::string& name) const {
  return std::string(impl_->response[name]);
}

bool TestWebSocketClient::send(bool binary, const Bytes& data) { return sendMessage(*impl_->ws, binary, data); }
bool TestWebSocketClient::sendInTwoFrames(const Bytes& data, std::size_t firstFrame) {
  beast::error_code ec;
  impl_->ws->binary(true);
  impl_->ws->write_some(false, asio::buffer(data.data(), firstFrame), ec);
  if (!ec) impl_->ws->write_some(true, asio::buffer(data.data() + firstFrame, data.size() - firstFrame), ec);
  return !ec;
}
bool TestWebSocketClient::sendFirstFrame(const Bytes& data) {
  beast::error_code ec;
  impl_->ws->binary(true);
  impl_->ws->write_some(false, asio::buffer(data.data(), data.size()), ec);
  return !ec;
}
std::optional<WebSocketMessage> TestWebSocketClient::read() { return readMessage(*impl_->ws, impl_->closeCode); }
bool TestWebSocketClient::hasInput() {
  pollfd wanted{.fd = impl_->ws->next_layer().next_layer().native_handle(), .events = POLLIN, .revents = 0};
  return SSL_pending(impl_->ws->next_layer().native_handle()) > 0 || ::poll(&wanted, 1, 0) > 0;
}
int TestWebSocketClient::closeCode() const { return impl_->closeCode; }
void TestWebSocketClient::close() {
  beast::error_code ec;
  impl_->ws->close(websocket::close_code::normal, ec);
}

void upgradeAndEcho(ScriptedConnection& c) {
  if (!c.handshake() || !c.readRequest() || !c.accept()) return;
  while (auto message = c.read()) c.send(message->binary, message->data);
}

}  // namespace orvalis::testing
