#pragma once
// TLS on one accepted TCP socket, with OpenSSL reading and writing the socket
// itself. Asio's ssl::stream keeps four fixed 17 KiB buffers per connection
// (two of its own and the BIO pair between it and OpenSSL), four times what an
// idle relay connection may cost. Here OpenSSL's record buffers are the only
// ones, and SSL_MODE_RELEASE_BUFFERS frees them while the connection is idle.
// Meets Beast's AsyncStream requirements; async_teardown lets a WebSocket run
// on it.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <openssl/ssl.h>

namespace orvalis::relay {

// Sets up a server context for many connections that are idle most of the
// time: buffers released while idle, records no larger than `maxRecord`
// bytes, no session cache or tickets (clients do not resume).
void tuneForIdleConnections(SSL_CTX* context, std::size_t maxRecord);

class TlsStream {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using error_code = boost::system::error_code;

  TlsStream(socket_type socket, SSL_CTX* context);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  // The lowest layer, for Beast's get_lowest_layer and its time-outs.
  socket_type& next_layer() noexcept { return socket_; }

  // The server side of the handshake: void(error_code).
  template <class Handler>
  auto async_handshake(Handler&& handler) {
    return start<false>([this] { return handshakeStep(); }, std::forward<Handler>(handler));
  }

  // Sends close_notify and shuts the socket down for sending; it does not wait
  // for the peer's close_notify: void(error_code).
  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return start<false>([this] { return shutdownStep(); }, std::forward<Handler>(handler));
  }

  // void(error_code, std::size_t)
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    return start<true>([this, first] { return readStep(first.data(), first.size()); }, std::forward<Handler>(handler));
  }

  // void(error_code, std::size_t). A sequence of several buffers (a frame
  // header and its payload) goes out as one record, so it is copied.
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    const std::size_t total = boost::asio::buffer_size(buffers);
    boost::asio::const_buffer first = boost::asio::buffer_sequence_begin(buffers) == boost::asio::buffer_sequence_end(buffers)
                                          ? boost::asio::const_buffer()
                                          : boost::asio::const_buffer(*boost::asio::buffer_sequence_begin(buffers));
    std::vector<unsigned char> joined;
    if (first.size() < total) {
      joined.resize(std::min(total, kMaxJoined));
      boost::asio::buffer_copy(boost::asio::buffer(joined), buffers);
      first = boost::asio::buffer(joined);
    }
    return start<true>([this, first, joined = std::move(joined)] { return writeStep(first.data(), first.size()); },
                       std::forward<Handler>(handler));
  }

 private:
  static constexpr std::size_t kMaxJoined = 16 * 1024;

  enum class Want { nothing, read, write };
  struct Step {
    Want want = Want::nothing;
    error_code ec{};
    std::size_t bytes = 0;
  };

  Step handshakeStep();
  Step shutdownStep();
  Step readStep(void* data, std::size_t size);
  Step writeStep(const void* data, std::size_t size);
  // What an SSL call's result means: done, an error, or a wait on the socket.
  Step outcome(int result, std::size_t bytes);
  bool usable() const { return ssl_ && socket_.is_open(); }

  // Runs `attempt` and, while OpenSSL wants the socket, waits for it and runs
  // it again. A result that is there at once is delivered through a post.
  template <bool withBytes, class Attempt>
  struct Op {
    TlsStream& stream;
    Attempt attempt;
    bool waited = false;
    bool posted = false;  // `result` is there and goes out after the post
    Step result{};

    template <class Self>
    void operator()(Self& self, error_code waitError = {}) {
      if (posted) return complete(self, result);
      if (waitError) return complete(self, Step{Want::nothing, waitError, 0});
      result = attempt();
      if (result.want != Want::nothing) {
        waited = true;
        return stream.socket_.async_wait(result.want == Want::read ? socket_type::wait_read : socket_type::wait_write,
                                         std::move(self));
      }
      if (waited) return complete(self, result);
      posted = true;
      boost::asio::post(std::move(self));
    }

    template <class Self>
    static void complete(Self& self, const Step& step) {
      if constexpr (withBytes) self.complete(step.ec, step.bytes);
      else self.complete(step.ec);
    }
  };

  template <bool withBytes, class Attempt, class Handler>
  auto start(Attempt&& attempt, Handler&& handler) {
    using Signature = std::conditional_t<withBytes, void(error_code, std::size_t), void(error_code)>;
    return boost::asio::async_compose<Handler, Signature>(Op<withBytes, std::decay_t<Attempt>>{*this, std::forward<Attempt>(attempt)},
                                                          handler, socket_);
  }

  socket_type socket_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
};

// The teardown that Beast's WebSocket runs at the end of its closing handshake.
template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  stream.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace orvalis::relay
