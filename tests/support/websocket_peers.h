#pragma once
// Both ends of a secure WebSocket for tests, with every step under the test's
// control: a TLS server on 127.0.0.1 that runs a script per connection (answer
// with any status, upgrade, send, read), and a client that sends any headers.
// Blocking reads give up after 10 seconds so that a faulty test cannot hang.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace orvalis::testing {

struct WebSocketMessage {
  bool binary = true;
  Bytes data;
};

struct HttpRequest {
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

class ScriptedConnection {
 public:
  struct Impl;
  explicit ScriptedConnection(std::unique_ptr<Impl> impl);
  ~ScriptedConnection();

  bool handshake();  // TLS; false when the client refused it
  std::optional<HttpRequest> readRequest();
  void respond(int status);  // an HTTP response without the upgrade
  bool accept();             // completes the WebSocket upgrade of the request read
  bool send(bool binary, const Bytes& data);
  std::optional<WebSocketMessage> read();  // none once closed or failed
  int closeCode() const;                   // the status of the peer's close frame
  bool ping();
  int pongs() const;                       // pongs seen by read() so far
  void waitForClose();                     // reads and drops bytes until the peer goes

 private:
  std::unique_ptr<Impl> impl_;
};

class ScriptedServer {
 public:
  using Script = std::function<void(ScriptedConnection&)>;
  // `cert` names a certificate pair of testCertDir(): "server", "otherhost", "rogue".
  explicit ScriptedServer(Script script, const std::string& cert = "server");
  ~ScriptedServer();
  std::uint16_t port() const;
  std::string url(const std::string& host = "localhost") const;  // wss://HOST:PORT/direct/v1
  int accepted() const;  // TCP connections so far
  // Connections the client made may still wait in the listen queue after its
  // call returned; this waits until `count` have been taken from it.
  bool waitForAccepted(int count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A script for ScriptedServer: answers the upgrade, then echoes each message
// until the client goes.
void upgradeAndEcho(ScriptedConnection& c);

// Where a test client connects from and to.
struct ClientAddresses {
  std::string server = "127.0.0.1";
  std::string client;  // a local address to connect from; any when empty
};

class TestWebSocketClient {
 public:
  TestWebSocketClient();
  ~TestWebSocketClient();
  // Opens TLS to the server's port and asks for the upgrade; the HTTP status of
  // the answer (101 when upgraded), 0 when none came.
  int open(std::uint16_t port, const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
           const ClientAddresses& addresses = {});
  // A header of the server's answer to the last open(); empty when absent.
  std::string responseHeader(const std::string& name) const;
  bool send(bool binary, const Bytes& data);
  // One binary message in two frames, the first of `firstFrame` bytes.
  bool sendInTwoFrames(const Bytes& data, std::size_t firstFrame);
  // The first frame of a binary message whose rest never comes.
  bool sendFirstFrame(const Bytes& data);
  std::optional<WebSocketMessage> read();
  // Whether bytes have come that read() would take, without waiting.
  bool hasInput();
  int closeCode() const;
  void close();  // the closing handshake

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalis::testing
