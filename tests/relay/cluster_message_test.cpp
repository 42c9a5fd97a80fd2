// The reader of what relay nodes say to each other over NATS: every field
// bounded and checked, and nothing taken that the cluster key did not seal.
#include "relay/cluster_message.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/utf8.h"
#include "support/temp_dir.h"

namespace orvalis::relay {
namespace {

using testing::TempDir;

constexpr std::int64_t kNow = 1'800'000'000;
const ClusterKey kKey = [] {
  ClusterKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  return key;
}();
const std::string kNode = "00112233445566778899aabb";
const std::string kLink = "ffeeddccbbaa998877665544";
const std::string kSubject = "orvalis.relay.node." + kNode + ".link." + kLink;
const std::string kReply = "orvalis.relay.node." + kNode + ".reply.7";

ClusterMessage make(ClusterOp op) {
  ClusterMessage m;
  m.op = op;
  switch (op) {
    case ClusterOp::message: m.seq = 5, m.payload = std::string("\0\xff sealed", 9); break;
    case ClusterOp::resend: m.seq = 2; break;
    case ClusterOp::claim:
    case ClusterOp::hosted: m.node = kNode; break;
    case ClusterOp::join: m.node = kNode, m.link = kLink; break;
    case ClusterOp::end: m.seq = 9, m.closeStatus = 4000, m.closeReason = "peer dropped"; break;
    case ClusterOp::answer: m.answer = "busy", m.node = kNode; break;
    default: break;
  }
  return m;
}

constexpr ClusterOp kOps[] = {ClusterOp::message, ClusterOp::claim, ClusterOp::hosted, ClusterOp::ask,
                              ClusterOp::present, ClusterOp::join,  ClusterOp::alive,  ClusterOp::resend,
                              ClusterOp::end,     ClusterOp::answer};

TEST(ClusterMessage, EveryOperationReadsBackAsSealed) {
  for (const auto op : kOps) {
    const auto sent = make(op);
    const auto read = readClusterMessage(sealClusterMessage(sent, kSubject, kReply, kKey, kNow, "0a1b"), kKey, kNow);
    ASSERT_TRUE(read) << static_cast<int>(op);
    EXPECT_EQ(read->op, op);
    EXPECT_EQ(read->node, sent.node);
    EXPECT_EQ(read->link, sent.link);
    EXPECT_EQ(read->answer, sent.answer);
    EXPECT_EQ(read->seq, sent.seq);
    EXPECT_EQ(read->payload, sent.payload);
    if (op == ClusterOp::end) {
      EXPECT_EQ(read->closeStatus, 4000);
      EXPECT_EQ(read->closeReason, "peer dropped");
    }
  }
}

// Whatever part of a sealed message is changed, or sealed with another key,
// it is refused as unauthenticated.
TEST(ClusterMessage, AnyChangeToASealedMessageIsRefused) {
  using Change = std::function<void(BusMessage&)>;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"subject", [](BusMessage& m) { m.subject.back() = '5'; }},
      {"reply", [](BusMessage& m) { m.reply += "8"; }},
      {"no reply", [](BusMessage& m) { m.reply.clear(); }},
      {"payload", [](BusMessage& m) { m.payload += "x"; }},
      {"op", [](BusMessage& m) { m.headers["Orvalis-Op"] = "claim"; }},
      {"node", [](BusMessage& m) { m.headers["Orvalis-Node"] = "00112233445566778899aabc"; }},
      {"link", [](BusMessage& m) { m.headers["Orvalis-Link"] = kLink; }},
      {"seq", [](BusMessage& m) { m.headers["Orvalis-Seq"] = "6"; }},
      {"time", [](BusMessage& m) { m.headers["Orvalis-Time"] = std::to_string(kNow - 1); }},
      {"nonce", [](BusMessage& m) { m.headers["Orvalis-Nonce"] = "0a1c"; }},
      {"close", [](BusMessage& m) { m.headers["Orvalis-Close"] = "1000 x"; }},
      {"answer", [](BusMessage& m) { m.headers["Orvalis-Answer"] = "ok"; }},
      {"mac", [](BusMessage& m) { m.headers["Orvalis-Mac"][0] ^= 1; }},
      {"mac in capitals", [](BusMessage& m) {
         for (auto& c : m.headers["Orvalis-Mac"]) c = static_cast<char>(std::toupper(c));
       }},
      {"no mac", [](BusMessage& m) { m.headers.erase("Orvalis-Mac"); }},
      {"another key", [](BusMessage& m) {
         ClusterKey other = kKey;
         other[31] ^= 1;
         m = sealClusterMessage(make(ClusterOp::message), kSubject, kReply, other, kNow, "0a1b");
       }},
  };
  for (const auto& [what, change] : changes) {
    auto message = sealClusterMessage(make(ClusterOp::message), kSubject, kReply, kKey, kNow, "0a1b");
    change(message);
    const auto read = readClusterMessage(message, kKey, kNow);
    ASSERT_FALSE(read) << what;
    EXPECT_EQ(read.error(), ClusterFault::unauthenticated) << what;
  }
}

TEST(ClusterMessage, AMessageIsTakenWithinTheClockSlackOnly) {
  const std::vector<std::pair<std::int64_t, bool>> cases = {
      {0, true}, {kClusterClockSlack, true}, {-kClusterClockSlack, true},
      {kClusterClockSlack + 1, false}, {-kClusterClockSlack - 1, false}, {-kNow, false}};
  for (const auto& [offset, taken] : cases) {
    const auto read = readClusterMessage(sealClusterMessage(make(ClusterOp::ask), kSubject, kReply, kKey, kNow + offset, "0a"),
                                         kKey, kNow);
    EXPECT_EQ(bool(read), taken) << offset;
    if (!taken) {
      EXPECT_EQ(read.error(), ClusterFault::stale) << offset;
    }
  }
}

// Sealed with the key, yet not a message a node sends: refused.
TEST(ClusterMessage, FieldsOutOfBoundsAreRefused) {
  using Change = std::function<void(ClusterMessage&)>;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"payload past the largest message", [](ClusterMessage& m) { m.payload.assign(8'193, 'p'); }},
      {"message without a place", [](ClusterMessage& m) { m.seq = 0; }},
      {"node not an id", [](ClusterMessage& m) { m.node = "node"; }},
      {"node in capitals", [](ClusterMessage& m) { m.node = "00112233445566778899AABB"; }},
      {"link too long", [](ClusterMessage& m) { m.link = kLink + "0"; }},
  };
  for (const auto& [what, change] : changes) {
    auto message = make(ClusterOp::message);
    change(message);
    const auto read = readClusterMessage(sealClusterMessage(message, kSubject, kReply, kKey, kNow, "0a"), kKey, kNow);
    ASSERT_FALSE(read) << what;
    EXPECT_EQ(read.error(), ClusterFault::malformed) << what;
  }
  auto largest = make(ClusterOp::message);
  largest.payload.assign(8'192, 'p');
  EXPECT_TRUE(readClusterMessage(sealClusterMessage(largest, kSubject, kReply, kKey, kNow, "0a"), kKey, kNow));

  // Headers that a node never sends, sealed all the same.
  const std::vector<std::pair<const char*, BusHeaders>> headers = {
      {"unknown op", {{"Orvalis-Op", "take"}}},
      {"no op", {}},
      {"seq with a sign", {{"Orvalis-Op", "resend"}, {"Orvalis-Seq", "+1"}}},
      {"seq past 64 bits", {{"Orvalis-Op", "resend"}, {"Orvalis-Seq", "99999999999999999999"}}},
      {"answer unknown", {{"Orvalis-Op", "answer"}, {"Orvalis-Answer", "maybe"}}},
      {"close status not a number", {{"Orvalis-Op", "end"}, {"Orvalis-Close", "x1000 bye"}}},
      {"end without close", {{"Orvalis-Op", "end"}}},
      {"close on another op", {{"Orvalis-Op", "ask"}, {"Orvalis-Close", "1000 bye"}}},
      {"seq on an answer", {{"Orvalis-Op", "answer"}, {"Orvalis-Answer", "ok"}, {"Orvalis-Seq", "9"}}},
      {"header past its bound", {{"Orvalis-Op", "ask"}, {"Orvalis-Link", std::string(65, 'a')}}},
      {"join without link", {{"Orvalis-Op", "join"}, {"Orvalis-Node", kNode}}},
  };
  for (const auto& [what, fields] : headers) {
    // Sealed again by hand: the writer never makes these.
    auto message = sealClusterMessage(make(ClusterOp::ask), kSubject, kReply, kKey, kNow, "0a");
    message.headers.erase("Orvalis-Op");
    for (const auto& [name, value] : fields) message.headers[name] = value;
    applyClusterMac(message, kKey);
    const auto read = readClusterMessage(message, kKey, kNow);
    ASSERT_FALSE(read) << what;
    EXPECT_EQ(read.error(), ClusterFault::malformed) << what;
  }
}

TEST(ClusterMessage, CloseStatusesAreThoseARelayMaySend) {
  const std::vector<std::pair<int, int>> cases = {
      {1000, 1000}, {1001, 1001}, {1008, 1008}, {1009, 1009}, {1011, 1011}, {1013, 1013}, {4000, 4000}, {4409, 4409},
      {3000, 3000}, {1004, 1000}, {1005, 1000}, {1006, 1000}, {1015, 1000}, {999, 1000},  {0, 1000},    {1016, 1000},
      {2999, 1000}, {5000, 1000}, {65535, 1000}, {-1, 1000}};
  for (const auto& [status, sent] : cases) {
    EXPECT_EQ(sendableCloseStatus(status), sent) << status;
    auto end = make(ClusterOp::end);
    end.closeStatus = status;
    const auto read = readClusterMessage(sealClusterMessage(end, kSubject, kReply, kKey, kNow, "0a"), kKey, kNow);
    if (status < 0) continue;  // not a status a header can hold
    ASSERT_TRUE(read) << status;
    EXPECT_EQ(read->closeStatus, sent) << status;
  }
}

TEST(ClusterMessage, CloseReasonsAreCutToTheCloseFrameOnACharacterBoundary) {
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"short", "peer left", "peer left"},
      {"exactly the bound", std::string(123, 'a'), std::string(123, 'a')},
      {"one past", std::string(124, 'a'), std::string(123, 'a')},
      {"two-byte characters", accents, accents.substr(0, 122)},
      {"four-byte character across the bound", std::string(121, 'a') + "\xf0\x9f\x98\x80", std::string(121, 'a')},
      {"invalid bytes", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"thousands", std::string(100'000, 'z'), std::string(123, 'z')},
  };
  for (const auto& [what, reason, sent] : cases) {
    EXPECT_EQ(sendableCloseReason(reason), sent) << what;
    auto end = make(ClusterOp::end);
    end.closeReason = reason;
    const auto read = readClusterMessage(sealClusterMessage(end, kSubject, kReply, kKey, kNow, "0a"), kKey, kNow);
    if (reason.size() > 500) continue;  // past the bound of the header itself
    ASSERT_TRUE(read) << what;
    EXPECT_EQ(read->closeReason, sent) << what;
    EXPECT_EQ(sanitizeUtf8(read->closeReason), read->closeReason) << what;
  }
}

TEST(ClusterMessage, TheRoomsNameOnNatsDependsOnTheKey) {
  const std::string token(64, 'a');
  ClusterKey other = kKey;
  other[0] ^= 1;
  EXPECT_EQ(clusterRoomName(kKey, token), clusterRoomName(kKey, token));
  EXPECT_NE(clusterRoomName(kKey, token), clusterRoomName(other, token));
  EXPECT_NE(clusterRoomName(kKey, token), clusterRoomName(kKey, std::string(64, 'b')));
  EXPECT_EQ(clusterRoomName(kKey, token).size(), 64u);
}

TEST(ClusterReplayGuard, AMessageIsTakenOnceAndForgottenAfterTwiceTheSlack) {
  ClusterReplayGuard guard(3);
  EXPECT_TRUE(guard.firstTime("a", kNow));
  EXPECT_FALSE(guard.firstTime("a", kNow + 1));
  EXPECT_TRUE(guard.firstTime("b", kNow + 1));
  EXPECT_FALSE(guard.firstTime("a", kNow + 2 * kClusterClockSlack));
  EXPECT_TRUE(guard.firstTime("a", kNow + 2 * kClusterClockSlack + 1));
  // Within its bound: the oldest goes first.
  EXPECT_TRUE(guard.firstTime("c", kNow + 2 * kClusterClockSlack + 1));
  EXPECT_TRUE(guard.firstTime("d", kNow + 2 * kClusterClockSlack + 1));
  EXPECT_FALSE(guard.firstTime("d", kNow + 2 * kClusterClockSlack + 1));
}

TEST(ClusterKeyFile, OnlyAPrivateFileOf64HexadecimalCharactersIsTaken) {
  TempDir dir;
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"as openssl prints it", hex + "\n", 0600, true},
      {"no newline", hex, 0400, true},
      {"readable by the group", hex + "\n", 0640, false},
      {"readable by others", hex + "\n", 0604, false},
      {"writable by others", hex + "\n", 0602, false},
      {"one short", hex.substr(1) + "\n", 0600, false},
      {"one more", hex + "0\n", 0600, false},
      {"two newlines", hex + "\n\n", 0600, false},
      {"not hexadecimal", "g" + hex.substr(1), 0600, false},
      {"empty", "", 0600, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto path = dir.path() / ("key" + std::to_string(n++));
    std::ofstream(path) << c.text;
    chmod(path.c_str(), c.mode);
    const auto key = readClusterKey(path.string());
    EXPECT_EQ(bool(key), c.taken) << c.what;
    if (key) {
      EXPECT_EQ((*key)[31], 0xff) << c.what;
    }
  }
  // A folder, a link to a good file and a file that is not there.
  const auto good = dir.path() / "key0";
  std::filesystem::create_symlink(good, dir.path() / "link");
  std::filesystem::create_directory(dir.path() / "folder");
  chmod((dir.path() / "folder").c_str(), 0700);
  for (const char* name : {"link", "folder", "missing"}) EXPECT_FALSE(readClusterKey((dir.path() / name).string())) << name;
}

}  // namespace
}  // namespace orvalis::relay
