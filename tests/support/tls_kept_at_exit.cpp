// OpenSSL frees its global state from an atexit handler. A connection that a
// test gave up on may still be released on another thread at that moment, and
// its TLS stream then unlocked a lock already freed: a crash once under
// ThreadSanitizer, after every test of the program had passed. The test
// program keeps OpenSSL's state for its whole life, as the relay does.
#include <openssl/crypto.h>

namespace {

[[maybe_unused]] const bool tlsKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace
