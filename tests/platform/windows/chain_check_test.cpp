// Windows' chain engine on chains made here, with and without their root in
// the user's ROOT store, and the relay's handshake over it.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <gtest/gtest.h>

#include "platform/windows/chain_check.h"
#include "support/made_certs.h"
#include "support/tls_pair.h"

namespace orvalis::platform {
namespace {

using testing::MadeCert;
using testing::makeCert;

// A root in the current user's ROOT store (written through) while it lasts.
class RootInStore {
 public:
  explicit RootInStore(const MadeCert& root) {
    store_ = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    const Bytes der = root.der();
    added_ = store_ != nullptr && ::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(),
                                                                      static_cast<DWORD>(der.size()),
                                                                      CERT_STORE_ADD_NEW, &context_) &&
             ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  }
  ~RootInStore() {
    if (context_ != nullptr) ::CertDeleteCertificateFromStore(context_);  // frees the context too
    if (store_ != nullptr) ::CertCloseStore(store_, 0);
  }
  bool added() const { return added_; }

  RootInStore(const RootInStore&) = delete;
  RootInStore& operator=(const RootInStore&) = delete;

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT context_ = nullptr;
  bool added_ = false;
};

// Made afresh for each test, so that no root of another test is trusted.
struct Chain {
  MadeCert root = makeCert({.commonName = "Chain Test Root", .authority = true});
  MadeCert intermediate = makeCert({.commonName = "Chain Test Intermediate", .authority = true}, &root);
  MadeCert server = makeCert({.commonName = "relay.test", .subjectAltName = "DNS:relay.test"}, &intermediate);
};

std::vector<Bytes> ders(const std::vector<MadeCert>& certs) {
  std::vector<Bytes> out;
  for (const auto& cert : certs) out.push_back(cert.der());
  return out;
}

TEST(WindowsChainCheck, TrustsAChainToARootInTheStoreForItsOwnHostOnly) {
  const Chain chain;
  const RootInStore root(chain.root);
  ASSERT_TRUE(root.added());
  const MadeCert expired = makeCert(
      {.commonName = "relay.test", .subjectAltName = "DNS:relay.test", .validFromDays = -30, .validToDays = -1},
      &chain.intermediate);
  struct Case {
    const char* what;
    std::vector<MadeCert> sent;
    std::string host;
    bool trusted;
  } cases[] = {
      {"the chain without its root", {chain.server, chain.intermediate}, "relay.test", true},
      {"the chain with its root", {chain.server, chain.intermediate, chain.root}, "relay.test", true},
      {"another host name", {chain.server, chain.intermediate}, "other.test", false},
      {"a name that only ends the same", {chain.server, chain.intermediate}, "test", false},
      {"no intermediate to be found", {chain.server}, "relay.test", false},
      {"expired", {expired, chain.intermediate}, "relay.test", false},
      {"the root alone", {chain.root}, "relay.test", false},
      {"no host name", {chain.server, chain.intermediate}, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsTrustsServer(ders(c.sent), c.host), c.trusted) << c.what;
  }
  EXPECT_FALSE(windowsTrustsServer({}, "relay.test"));
  EXPECT_FALSE(windowsTrustsServer({Bytes{0x30, 0x03, 0x02, 0x01, 0x01}}, "relay.test"));
}

TEST(WindowsChainCheck, RefusesAChainWhoseRootIsNotInTheStore) {
  const Chain chain;
  EXPECT_FALSE(windowsTrustsServer(ders({chain.server, chain.intermediate}), "relay.test"));
  EXPECT_FALSE(windowsTrustsServer(ders({chain.server, chain.intermediate, chain.root}), "relay.test"));
}

// The relay's TLS client with a root that Windows has and OpenSSL's copy of
// the store has not (as after Windows fetched it on demand): trusted for the
// relay's name once Windows vouches for it, and not otherwise.
TEST(WindowsChainCheck, TheRelaysHandshakeTrustsARootThatOnlyWindowsHas) {
  const Chain trustedChain;
  const Chain unknownChain;
  const RootInStore root(trustedChain.root);
  ASSERT_TRUE(root.added());
  struct Case {
    const char* what;
    const Chain& chain;
    std::string host;
    testing::TlsOutcome outcome;
  } cases[] = {
      {"a root in the store", trustedChain, "relay.test", {.handshake = true, .trusted = true}},
      {"a root nowhere", unknownChain, "relay.test", {.handshake = true, .trusted = false}},
      {"another host name", trustedChain, "other.test", {.handshake = false, .trusted = false}},
  };
  for (const auto& c : cases) {
    const auto outcome = testing::connectOverMemory({c.chain.server, c.chain.intermediate}, {}, c.host, &windowsTrustsServer);
    EXPECT_EQ(outcome.handshake, c.outcome.handshake) << c.what;
    EXPECT_EQ(outcome.trusted, c.outcome.trusted) << c.what;
  }
}

}  // namespace
}  // namespace orvalis::platform
