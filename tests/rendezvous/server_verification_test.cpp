// The client's trust in a server whose root OpenSSL has not loaded: left to the
// system's chain check for that fault alone, never for any other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rendezvous/server_verification.h"
#include "support/made_certs.h"
#include "support/tls_pair.h"

namespace orvalis {
namespace {

using testing::MadeCert;
using testing::makeCert;

// What the system check was asked, and what it answers.
struct SystemAnswer {
  bool trusts = true;
  int asked = 0;
  std::vector<Bytes> chain{};
  std::string host{};
};
SystemAnswer answer;

bool fakeSystemCheck(const std::vector<Bytes>& chain, const std::string& host) {
  ++answer.asked;
  answer.chain = chain;
  answer.host = host;
  return answer.trusts;
}

// An authority, an intermediate under it, and a server certificate for
// relay.test under that, made afresh for each test.
struct Chain {
  MadeCert root = makeCert({.commonName = "Test Root", .authority = true});
  MadeCert intermediate = makeCert({.commonName = "Test Intermediate", .authority = true}, &root);
  MadeCert server = makeCert({.commonName = "relay.test", .subjectAltName = "DNS:relay.test"}, &intermediate);
};

class ServerVerificationTest : public ::testing::Test {
 protected:
  void SetUp() override { answer = {}; }
  Chain chain;
};

TEST_F(ServerVerificationTest, ALoadedRootNeedsNoSystemCheck) {
  for (const SystemChainCheck check : {SystemChainCheck{nullptr}, &fakeSystemCheck}) {
    const auto outcome = testing::connectOverMemory({chain.server, chain.intermediate}, {chain.root}, "relay.test", check);
    EXPECT_TRUE(outcome.handshake);
    EXPECT_TRUE(outcome.trusted);
  }
  EXPECT_EQ(answer.asked, 0);
}

TEST_F(ServerVerificationTest, WithoutASystemCheckAMissingRootFailsTheHandshake) {
  const auto outcome = testing::connectOverMemory({chain.server, chain.intermediate}, {}, "relay.test", nullptr);
  EXPECT_FALSE(outcome.handshake);
  EXPECT_FALSE(outcome.trusted);
}

// The server sends its chain without the root, with it, or its own
// certificate alone: each way, the system decides, on what the server sent.
TEST_F(ServerVerificationTest, AMissingRootIsLeftToTheSystemWhichDecides) {
  const std::vector<std::vector<MadeCert>> sentChains = {
      {chain.server, chain.intermediate},
      {chain.server, chain.intermediate, chain.root},
      {chain.server},
  };
  for (const auto& sent : sentChains) {
    for (const bool trusts : {true, false}) {
      answer = {.trusts = trusts};
      const auto outcome = testing::connectOverMemory(sent, {}, "relay.test", &fakeSystemCheck);
      EXPECT_TRUE(outcome.handshake) << sent.size();
      EXPECT_EQ(outcome.trusted, trusts) << sent.size();
      EXPECT_EQ(answer.asked, 1) << sent.size();
      EXPECT_EQ(answer.host, "relay.test");
      ASSERT_EQ(answer.chain.size(), sent.size());
      for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(answer.chain[i], sent[i].der()) << i;
    }
  }
}

// Whatever the system says, OpenSSL's other checks still fail the handshake.
TEST_F(ServerVerificationTest, EveryOtherFaultFailsWhateverTheSystemSays) {
  const MadeCert stranger = makeCert({.commonName = "Another Authority", .authority = true});
  // Names the intermediate as its issuer, but is signed by another key.
  const MadeCert forger{chain.intermediate.cert, stranger.key};
  struct Case {
    const char* what;
    std::vector<MadeCert> sent;
    std::string host;
  } cases[] = {
      {"another host name", {chain.server, chain.intermediate}, "other.test"},
      {"expired",
       {makeCert({.commonName = "relay.test", .subjectAltName = "DNS:relay.test", .validFromDays = -30, .validToDays = -1},
                 &chain.intermediate),
        chain.intermediate},
       "relay.test"},
      {"not yet valid",
       {makeCert({.commonName = "relay.test", .subjectAltName = "DNS:relay.test", .validFromDays = 2, .validToDays = 30},
                 &chain.intermediate),
        chain.intermediate},
       "relay.test"},
      {"a forged signature",
       {makeCert({.commonName = "relay.test", .subjectAltName = "DNS:relay.test"}, &forger), chain.intermediate},
       "relay.test"},
      {"an authority as the server",
       {makeCert({.commonName = "relay.test", .subjectAltName = "DNS:relay.test", .authority = true}, &chain.intermediate),
        chain.intermediate},
       "relay.test"},
      {"self-signed", {makeCert({.commonName = "relay.test", .subjectAltName = "DNS:relay.test"})}, "relay.test"},
  };
  for (const auto& c : cases) {
    answer = {.trusts = true};
    const auto outcome = testing::connectOverMemory(c.sent, {}, c.host, &fakeSystemCheck);
    EXPECT_FALSE(outcome.handshake) << c.what;
    EXPECT_FALSE(outcome.trusted) << c.what;
  }
}

TEST(SystemChainCheck, IsNoneUntilOneIsInstalled) {
  EXPECT_EQ(systemChainCheck(), nullptr);
  useSystemChainCheck(&fakeSystemCheck);
  EXPECT_EQ(systemChainCheck(), &fakeSystemCheck);
  useSystemChainCheck(nullptr);
}

}  // namespace
}  // namespace orvalis
