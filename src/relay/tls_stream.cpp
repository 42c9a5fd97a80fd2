#include "relay/tls_stream.h"

#include <cerrno>

#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>

namespace orvalis::relay {

namespace asio = boost::asio;

void tuneForIdleConnections(SSL_CTX* context, std::size_t maxRecord) {
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_max_send_fragment(context, static_cast<long>(maxRecord));
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(context, 0);
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // ChaCha20-Poly1305 first: its cipher state is half the size of AES-GCM's,
  // and the relay carries little enough that speed does not matter.
  SSL_CTX_set_ciphersuites(context, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384");
}

TlsStream::TlsStream(socket_type socket, SSL_CTX* context) : socket_(std::move(socket)), ssl_(SSL_new(context), &SSL_free) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  // The socket stays open as long as this object, and every call checks that it
  // is, so OpenSSL never touches a descriptor number that has been reused.
  if (ssl_ && SSL_set_fd(ssl_.get(), socket_.native_handle()) != 1) ssl_.reset();
  if (ssl_) SSL_set_accept_state(ssl_.get());
}

TlsStream::Step TlsStream::outcome(int result, std::size_t bytes) {
  if (result > 0) return {Want::nothing, {}, bytes};
  const int savedErrno = errno;
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_WANT_READ:
      return {Want::read};
    case SSL_ERROR_WANT_WRITE:
      return {Want::write};
    case SSL_ERROR_ZERO_RETURN:
      return {Want::nothing, asio::error::eof};
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0)
        return {Want::nothing, savedErrno == 0 ? error_code(asio::error::eof) : error_code(savedErrno, boost::system::system_category())};
      break;
    default:
      break;
  }
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  if (error == 0) return {Want::nothing, asio::ssl::error::unexpected_result};
  if (ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return {Want::nothing, asio::ssl::error::stream_truncated};
  return {Want::nothing, error_code(static_cast<int>(error), asio::error::get_ssl_category())};
}

TlsStream::Step TlsStream::handshakeStep() {
  if (!usable()) return {Want::nothing, asio::error::bad_descriptor};
  ERR_clear_error();
  return outcome(SSL_do_handshake(ssl_.get()), 0);
}

TlsStream::Step TlsStream::shutdownStep() {
  if (!usable()) return {Want::nothing, asio::error::bad_descriptor};
  ERR_clear_error();
  // 0: our close_notify is out and the peer's has not come, which is enough.
  const int result = SSL_shutdown(ssl_.get());
  const Step step = result >= 0 ? Step{} : outcome(result, 0);
  if (step.want == Want::nothing) {
    error_code ignored;
    socket_.shutdown(socket_type::shutdown_send, ignored);
  }
  return step;
}

TlsStream::Step TlsStream::readStep(void* data, std::size_t size) {
  if (!usable()) return {Want::nothing, asio::error::bad_descriptor};
  if (size == 0) return {};
  ERR_clear_error();
  std::size_t read = 0;
  const int result = SSL_read_ex(ssl_.get(), data, size, &read);
  return outcome(result, read);
}

TlsStream::Step TlsStream::writeStep(const void* data, std::size_t size) {
  if (!usable()) return {Want::nothing, asio::error::bad_descriptor};
  if (size == 0) return {};
  ERR_clear_error();
  std::size_t written = 0;
  const int result = SSL_write_ex(ssl_.get(), data, size, &written);
  return outcome(result, written);
}

}  // namespace orvalis::relay
