#pragma once
// OpenSSL started for a program that takes none of its settings from files.

namespace orvalis {

// Starts OpenSSL without reading any settings file: neither the one in the
// folder compiled into it nor the one OPENSSL_CONF names, either of which may
// name providers and engines to load as libraries or change what TLS allows.
// OpenSSL 3.0 reads that file on the first use of its default context unless
// told not to beforehand, so this must come before anything else uses
// OpenSSL. OpenSSL registers no clean-up at exit either: the program may end
// with connections still running on other threads. False when OpenSSL could
// not start.
bool startTlsLibraryWithoutSettings();

}  // namespace orvalis
