// What the relay offers browsers: the page itself at /, and admission of a
// viewer through the subprotocol list, the only thing a page can set.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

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

using Headers = std::vector<std::pair<std::string, std::string>>;

// One HTTPS request to the relay, on a connection of its own; `headers` go in
// as they are (a Host among them replaces the usual one).
Answer fetch(std::uint16_t port, http::verb method, const std::string& target, const Headers& headers = {}) {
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
  for (const auto& [name, value] : headers) request.set(name, value);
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

  const std::string text = "text/plain; charset=utf-8";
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
      {"/.hidden", 404, text, ""},
      {"/missing.js", 404, text, ""},
      {"/../server.key", 404, text, ""},
      {"//etc/passwd", 404, text, ""},
      {"/direct/v1", 426, text, ""},
  };
  for (const auto& c : cases) {
    const auto answer = fetch(relay.port(), http::verb::get, c.target);
    ASSERT_EQ(answer.status, c.status) << c.target;
    // Refusals too: a browser must neither guess their type nor come back over plain HTTP.
    EXPECT_EQ(answer.headers.at("Content-Type"), c.type) << c.target;
    EXPECT_EQ(answer.headers.at("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(answer.headers.at("Strict-Transport-Security"), "max-age=31536000") << c.target;
    if (c.status != 200) continue;
    EXPECT_EQ(answer.headers.at("Cache-Control"), c.caching) << c.target;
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

// The page may connect to where the relay is configured to be reached, whatever
// name a request gave in its Host header.
TEST_F(RelayBrowserTest, ThePageConnectsOnlyToTheConfiguredOriginNeverToTheRequestsHost) {
  write("index.html", "<!doctype html>");
  struct Case {
    std::vector<std::string> options;
    std::string host;
    std::string connect;  // empty: wss://localhost:PORT
  } cases[] = {
      {{}, "evil.example", ""},
      {{}, "evil.example:443", ""},
      {{"--public-origin", "https://relay.example"}, "evil.example", "'self' wss://relay.example;"},
      {{"--public-origin", "https://Relay.Example:8443/", "--web-origin", "https://viewer.example"}, "relay.example",
       "'self' wss://relay.example:8443;"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> options = {"--web", web_.path().string()};
    options.insert(options.end(), c.options.begin(), c.options.end());
    RelayProcess relay(options);
    const auto answer = fetch(relay.port(), http::verb::get, "/", {{"Host", c.host}});
    ASSERT_EQ(answer.status, 200) << c.host;
    const std::string& policy = answer.headers.at("Content-Security-Policy");
    const std::string connect = c.connect.empty() ? "'self' wss://localhost:" + std::to_string(relay.port()) + ";" : c.connect;
    EXPECT_NE(policy.find("connect-src " + connect), std::string::npos) << policy;
    EXPECT_EQ(policy.find("evil"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("viewer.example"), std::string::npos) << policy;
  }
}

// A link in the folder could serve any file the relay can read (it may run as
// root): symbolic links and files with another name elsewhere are left out.
TEST_F(RelayBrowserTest, ServesNoLinkThatCouldLeadOutOfTheFolder) {
  TempDir outside;
  std::ofstream(outside.path() / "shadow") << "root:secret";
  std::ofstream(outside.path() / "other") << "elsewhere";
  write("index.html", "<!doctype html>");
  write("plain.txt", "plain");
  std::filesystem::create_symlink(outside.path() / "shadow", web_.path() / "passwd.txt");
  std::filesystem::create_hard_link(outside.path() / "other", web_.path() / "linked.txt");
  std::filesystem::create_symlink(web_.path() / "index.html", web_.path() / "inner.html");
  // The folder itself may be reached through a link.
  TempDir elsewhere;
  std::filesystem::create_directory_symlink(web_.path(), elsewhere.path() / "web");
  RelayProcess relay({"--web", (elsewhere.path() / "web").string()});

  struct Case {
    std::string target;
    int status;
    std::string log;
  } cases[] = {
      {"/", 200, ""},
      {"/plain.txt", 200, ""},
      {"/passwd.txt", 404, "not serving passwd.txt: a symbolic link"},
      {"/linked.txt", 404, "not serving linked.txt: a hard link"},
      {"/inner.html", 404, "not serving inner.html: a symbolic link"},
  };
  for (const auto& c : cases) {
    const auto answer = fetch(relay.port(), http::verb::get, c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body.find("secret"), std::string::npos) << c.target;
    EXPECT_EQ(answer.body.find("elsewhere"), std::string::npos) << c.target;
    if (!c.log.empty()) {
      EXPECT_EQ(relay.count(c.log), 1u) << c.log;
    }
  }
}

TEST_F(RelayBrowserTest, ServesNoPageWithNoWebEvenWhenOneIsBesideTheProgram) {
  RelayProcess relay({"--no-web"});
  EXPECT_EQ(fetch(relay.port(), http::verb::get, "/").status, 404);
  EXPECT_EQ(relay.count("serving the browser viewer"), 0u);
}

// Whatever bytes a client put in what the log repeats arrive escaped: a line
// must read as the relay wrote it, not reversed or cut by what a client sent.
TEST_F(RelayBrowserTest, LogsWhatAClientSentOnlyAsVisibleCharacters) {
  write("index.html", "<!doctype html>");
  RelayProcess relay({"--web", web_.path().string()});
  struct Case {
    std::string target;
    std::string logged;
  } cases[] = {
      {"/index.html?name=\xE2\x80\xAE" "fdp.exe", "served /index.html?name=%E2%80%AEfdp.exe"},
      {"/?\xFF\xFE", "served /?%FF%FE"},
      {"/?a\xC0\xAF\xE2\x80\x8F" "b", "served /?a%C0%AF%E2%80%8Fb"},
      {"/?plain=1&b=%41", "served /?plain=1&b=%41"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(fetch(relay.port(), http::verb::get, c.target).status, 200) << c.logged;
    EXPECT_TRUE(relay.waitForLine(c.logged)) << c.logged;
  }
  TestWebSocketClient page;
  EXPECT_EQ(page.open(relay.port(), "/direct/v1", {{"Origin", "https://\xE2\x80\xAE" "evil\t.example"}}), 403);
  EXPECT_TRUE(relay.waitForLine("refused: 403 (origin https://%E2%80%AEevil%09.example)"));
  for (const auto& line : relay.lines())
    EXPECT_TRUE(std::ranges::all_of(line, [](char c) { return c >= 0x20 && c < 0x7f; })) << line;
}

// A browser always says which page opens a WebSocket; programs say nothing.
// Only the relay's own page and those configured may open the route, so that
// no other site can use its visitors' browsers to hold the relay's slots.
TEST_F(RelayBrowserTest, LetsOnlyTheConfiguredPagesOpenTheWebSocketRoute) {
  RelayProcess configured({"--public-origin", "https://relay.example:8443", "--web-origin", "https://viewer.example",
                           "--web-origin", "http://localhost:5173"});
  RelayProcess plain;
  const std::string local = "https://localhost:" + std::to_string(plain.port());
  enum Form { page, host };
  struct Case {
    RelayProcess* relay;
    std::optional<std::string> origin;
    Form form;
    int status;
  } cases[] = {
      {&configured, std::nullopt, page, 101},
      {&configured, std::nullopt, host, 101},
      {&configured, "https://relay.example:8443", page, 101},
      {&configured, "https://viewer.example", page, 101},
      {&configured, "https://viewer.example:443", page, 101},
      {&configured, "http://localhost:5173", page, 101},
      {&configured, "https://evil.example", page, 403},
      {&configured, "https://evil.example", host, 403},
      {&configured, "null", page, 403},
      {&configured, "", page, 403},
      {&configured, "https://relay.example", page, 403},
      {&configured, "http://relay.example:8443", page, 403},
      {&configured, "https://viewer.example.evil.example", page, 403},
      {&configured, "https://viewer.example@evil.example", page, 403},
      {&configured, "https://viewer.example/page", page, 403},
      {&configured, "http://localhost:5174", page, 403},
      {&plain, std::nullopt, page, 101},
      {&plain, local, page, 101},
      {&plain, "https://localhost", page, 403},
      {&plain, "https://127.0.0.1:" + std::to_string(plain.port()), page, 403},
      {&plain, "https://evil.example", page, 403},
  };
  int room = 0;
  for (const auto& c : cases) {
    char suffix[3];
    std::snprintf(suffix, sizeof suffix, "%02x", ++room);
    const std::string token = std::string(62, 'c') + suffix;
    Headers headers;
    if (c.form == page) headers = {{"Sec-WebSocket-Protocol", "orvalis-v1, bearer." + token + ", role.viewer"}};
    else headers = {{"Authorization", "Bearer " + token}, {"X-Orvalis-Role", "host"}};
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    TestWebSocketClient client;
    EXPECT_EQ(client.open(c.relay->port(), "/direct/v1", headers), c.status) << c.origin.value_or("(none)") << " " << c.form;
  }
  // A refusal says why, and is no page either.
  const auto refused = fetch(configured.port(), http::verb::get, "/direct/v1",
                             {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Origin", "https://other.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.headers.at("Content-Type"), "text/plain; charset=utf-8");
  // The log line may reach the test after the answer does.
  EXPECT_TRUE(configured.waitForLine("refused: 403 (origin https://other.example)", std::chrono::seconds(60)));
  EXPECT_EQ(configured.count("refused: 403 (origin https://other.example)"), 1u);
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
