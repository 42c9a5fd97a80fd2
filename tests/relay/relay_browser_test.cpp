// What the relay offers browsers: the page itself at /, and admission of a
// viewer through the subprotocol list, the only thing a page can set.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "link/route.h"
#include "rendezvous/relay_socket.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"
#include "support/websocket_peers.h"

namespace orvalis {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using testing::RelayProcess;
using testing::TempDir;
using testing::TestWebSocketClient;

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// One HTTPS request to the relay, on a connection of its own.
Answer fetch(std::uint16_t port, http::verb method, const std::string& target) {
  asio::io_context ioc;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  beast::error_code ec;
  beast::get_lowest_layer(stream).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return {};
  http::request<http::empty_body> request(method, target, 11);
  request.set(http::field::host, "localhost:" + std::to_string(port));
  http::write(stream, request, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);
  http::read(stream, buffer, parser, ec);
  if (ec) return {};
  Answer answer;
  answer.status = static_cast<int>(parser.get().result_int());
  answer.body = parser.get().body();
  for (const auto& field : parser.get()) answer.headers[std::string(field.name_string())] = std::string(field.value());
  return answer;
}

class RelayBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RelayProcess::available()) GTEST_SKIP() << "orvalis-relay is not built";
  }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(web_.path() / name, std::ios::binary) << content;
  }
  TempDir web_;
  ScopePtr scope = Scope::root();
};

TEST_F(RelayBrowserTest, ServesThePageWithItsSecurityHeaders) {
  write("index.html", "<!doctype html><title>Orvalis</title>");
  write("main-AB12CD34.js", "export {};");
  write("style.css", "body{}");
  write(".hidden", "secret");
  RelayProcess relay({"--web", web_.path().string()});
  const std::string self = "wss://localhost:" + std::to_string(relay.port());

  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string caching;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "no-cache"},
      {"/index.html?v=2", 200, "text/html; charset=utf-8", "no-cache"},
      {"/main-AB12CD34.js", 200, "text/javascript; charset=utf-8", "public, max-age=31536000, immutable"},
      {"/style.css", 200, "text/css; charset=utf-8", "no-cache"},
      {"/.hidden", 404, "", ""},
      {"/missing.js", 404, "", ""},
      {"/../server.key", 404, "", ""},
      {"//etc/passwd", 404, "", ""},
      {"/direct/v1", 426, "", ""},
  };
  for (const auto& c : cases) {
    const auto answer = fetch(relay.port(), http::verb::get, c.target);
    ASSERT_EQ(answer.status, c.status) << c.target;
    if (c.status != 200) continue;
    EXPECT_EQ(answer.headers.at("Content-Type"), c.type) << c.target;
    EXPECT_EQ(answer.headers.at("Cache-Control"), c.caching) << c.target;
    EXPECT_EQ(answer.headers.at("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer.headers.at("Referrer-Policy"), "no-referrer");
    const std::string& policy = answer.headers.at("Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("script-src 'self' 'wasm-unsafe-eval';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("connect-src 'self' " + self + ";"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
  }
  EXPECT_EQ(fetch(relay.port(), http::verb::get, "/main-AB12CD34.js").body, "export {};");
  const auto head = fetch(relay.port(), http::verb::head, "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.at("Content-Length"), "37");
  EXPECT_EQ(fetch(relay.port(), http::verb::post, "/").status, 404);
}

TEST_F(RelayBrowserTest, AdmitsAViewerByItsSubprotocolsAndAnswersWithTheVersion) {
  RelayProcess relay;
  Route route;
  route.URL = relay.url();
  route.STUN = false;
  const Bytes key(32, 0x3c);
  auto host = route.socket(scope, key, "host");
  ASSERT_TRUE(host) << host.error().text;
  ASSERT_TRUE(relay.waitForLine("joined"));

  TestWebSocketClient viewer;
  const std::string offered = "orvalis-v1, bearer." + roomToken(key) + ", role.viewer";
  ASSERT_EQ(viewer.open(relay.port(), "/direct/v1", {{"Sec-WebSocket-Protocol", offered}}), 101);
  EXPECT_EQ(viewer.responseHeader("Sec-WebSocket-Protocol"), "orvalis-v1");
  ASSERT_TRUE(viewer.send(true, Bytes{7, 8}));
  auto offer = (*host)->read(scope);
  ASSERT_TRUE(offer) << offer.error().text;
  EXPECT_EQ(offer->data, (Bytes{7, 8}));
  ASSERT_TRUE((*host)->write(scope, Bytes{9}));
  auto answer = viewer.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, Bytes{9});
}

// A page cannot read the 409 of a refused upgrade, only a close status: a
// second viewer that comes through the subprotocol list gets one that says why,
// and the viewer already there keeps its host.
TEST_F(RelayBrowserTest, TurnsAwayASecondPageViewerWithACloseThatSaysWhy) {
  RelayProcess relay;
  Route route;
  route.URL = relay.url();
  route.STUN = false;
  const Bytes key(32, 0x3e);
  auto host = route.socket(scope, key, "host");
  ASSERT_TRUE(host) << host.error().text;
  ASSERT_TRUE(relay.waitForLine("joined"));
  const std::string offered = "orvalis-v1, bearer." + roomToken(key) + ", role.viewer";
  TestWebSocketClient first;
  ASSERT_EQ(first.open(relay.port(), "/direct/v1", {{"Sec-WebSocket-Protocol", offered}}), 101);
  ASSERT_TRUE(relay.waitForLine("paired"));

  TestWebSocketClient second;
  ASSERT_EQ(second.open(relay.port(), "/direct/v1", {{"Sec-WebSocket-Protocol", offered}}), 101);
  EXPECT_FALSE(second.read());
  EXPECT_EQ(second.closeCode(), 4409);
  // The header form keeps its status.
  TestWebSocketClient third;
  EXPECT_EQ(third.open(relay.port(), "/direct/v1",
                       {{"Authorization", "Bearer " + roomToken(key)}, {"X-Orvalis-Role", "viewer"}}), 409);

  ASSERT_TRUE((*host)->write(scope, Bytes{5}));
  auto message = first.read();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, Bytes{5});
}

TEST_F(RelayBrowserTest, RefusesSubprotocolsThatAreNotAWholeViewerAdmission) {
  RelayProcess relay;
  const std::string token = roomToken(Bytes(32, 0x3d));
  struct Case {
    std::string offered;
    int status;
  } cases[] = {
      {"orvalis-v1,bearer." + token + ",role.viewer", 101},
      {"role.viewer, bearer." + token + ", orvalis-v1", 101},
      {"bearer." + token + ", role.viewer", 401},
      {"orvalis-v2, bearer." + token + ", role.viewer", 401},
      {"orvalis-v1, bearer." + token.substr(1) + ", role.viewer", 401},
      {"orvalis-v1, Bearer." + token + ", role.viewer", 401},
      {"orvalis-v1, role.viewer", 401},
      {"orvalis-v1, bearer." + token + ", role.host", 400},
      {"orvalis-v1, bearer." + token + ", role.Viewer", 400},
      {"orvalis-v1, bearer." + token, 400},
  };
  for (const auto& c : cases) {
    TestWebSocketClient client;
    EXPECT_EQ(client.open(relay.port(), "/direct/v1", {{"Sec-WebSocket-Protocol", c.offered}}), c.status) << c.offered;
  }
  // The header form stays as it was, and a host never gets the version answered.
  TestWebSocketClient host;
  ASSERT_EQ(host.open(relay.port(), "/direct/v1",
                      {{"Authorization", "Bearer " + token}, {"X-Orvalis-Role", "host"}}), 101);
  EXPECT_EQ(host.responseHeader("Sec-WebSocket-Protocol"), "");
}

}  // namespace
}  // namespace orvalis
