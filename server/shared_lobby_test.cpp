// The shared lobby's scripts against a real redis-server the test starts on a
// loopback port: who owns an offer, oldest first, expiry, and an unreachable
// lobby.
#include "server/shared_lobby.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "server/test_support.h"

namespace chess {
namespace {

using namespace std::chrono_literals;

// "id@address", built by appending (g++ 12 warns falsely on a chain of +).
std::string text(const LobbyOffer& offer) {
  std::string s = offer.ID;
  s += '@';
  s += offer.RelayAddress;
  return s;
}

class SharedLobbyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!redis_.Installed()) GTEST_SKIP() << redis_.Missing();
    ASSERT_NE(redis_.Port(), 0) << redis_.Missing();
  }
  SharedLobby connect() { return SharedLobby("127.0.0.1", redis_.Port(), 1s); }

  // The offers a claim by an outsider takes, oldest first, until none is left:
  // "id@address" each.
  std::string drain(SharedLobby& lobby) {
    std::string taken;
    for (int i = 0; i < 100; ++i) {
      auto offer = lobby.Claim("");
      EXPECT_TRUE(offer.ok()) << offer.Err->Message;
      if (!offer.Value) break;
      taken += text(*offer.Value);
      taken += ' ';
    }
    return taken;
  }

  testing::TestRedis redis_;
};

TEST_F(SharedLobbyTest, AClaimTakesTheOldestLiveOfferOfAnotherNodeOnce) {
  SharedLobby lobby = connect();
  ASSERT_FALSE(lobby.Offer("n1/1", "127.0.0.1:7001", 3s));
  std::this_thread::sleep_for(2ms);  // distinct scores
  ASSERT_FALSE(lobby.Offer("n2/1", "127.0.0.1:7002", 3s));
  std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(lobby.Offer("n1/2", "127.0.0.1:7001", 3s));

  // n1 skips its own offers, and takes n2's; n2 then takes n1's oldest.
  auto first = lobby.Claim("n1/");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.Value);
  EXPECT_EQ(text(*first.Value), "n2/1@127.0.0.1:7002");
  auto second = lobby.Claim("n2/");
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second.Value);
  EXPECT_EQ(second.Value->ID, "n1/1");
  // Only n1's own offer is left: n1 finds nothing, anyone else finds it.
  auto own = lobby.Claim("n1/");
  ASSERT_TRUE(own.ok());
  EXPECT_FALSE(own.Value);
  EXPECT_EQ(drain(lobby), "n1/2@127.0.0.1:7001 ");
  // A claimed offer cannot be taken back, nor renewed.
  EXPECT_EQ(lobby.Withdraw("n2/1").Value, false);
  EXPECT_EQ(lobby.Refresh("n2/1", 3s).Value, false);
}

TEST_F(SharedLobbyTest, AWithdrawnOfferIsNobodysToClaim) {
  SharedLobby lobby = connect();
  ASSERT_FALSE(lobby.Offer("n1/1", "127.0.0.1:7001", 3s));
  auto withdrawn = lobby.Withdraw("n1/1");
  ASSERT_TRUE(withdrawn.ok());
  EXPECT_TRUE(withdrawn.Value);
  EXPECT_EQ(lobby.Withdraw("n1/1").Value, false);  // only the first call owns it
  EXPECT_EQ(drain(lobby), "");
}

TEST_F(SharedLobbyTest, AnOfferNotRenewedExpiresAndARenewedOneStays) {
  // Both offers are made for 300 ms and one is renewed at once for far longer;
  // after twice the first lifetime only the renewed one is left. No sleep here
  // has to be short, so a slow host cannot turn the answer round.
  SharedLobby lobby = connect();
  ASSERT_FALSE(lobby.Offer("dead/1", "127.0.0.1:7001", 300ms));
  ASSERT_FALSE(lobby.Offer("live/1", "127.0.0.1:7002", 300ms));
  ASSERT_EQ(lobby.Refresh("live/1", 30s).Value, true);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(lobby.Refresh("dead/1", 300ms).Value, false);
  EXPECT_EQ(lobby.Refresh("live/1", 30s).Value, true);
  // The crashed node's offer is skipped (and dropped), although it is older.
  EXPECT_EQ(drain(lobby), "live/1@127.0.0.1:7002 ");
}

TEST_F(SharedLobbyTest, OfEveryoneRacingForOneOfferExactlyOneOwnsIt) {
  // Four nodes claim while the offering node withdraws, on connections of
  // their own, round after round: each offer has exactly one owner.
  constexpr int Rounds = 50;
  constexpr int Claimers = 4;
  SharedLobby offerer = connect();
  std::vector<std::unique_ptr<SharedLobby>> claimers;
  for (int i = 0; i < Claimers; ++i) {
    claimers.push_back(std::make_unique<SharedLobby>("127.0.0.1", redis_.Port(), 1s));
  }
  for (int round = 0; round < Rounds; ++round) {
    const std::string id = "n0/" + std::to_string(round);
    ASSERT_FALSE(offerer.Offer(id, "127.0.0.1:7000", 3s));
    std::atomic<int> owners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Claimers; ++i) {
      std::string own = std::to_string(i + 1);
      own.insert(0, 1, 'n');
      own += '/';
      threads.emplace_back([&, i, own] {
        auto got = claimers[static_cast<std::size_t>(i)]->Claim(own);
        if (got.ok() && got.Value && got.Value->ID == id) ++owners;
      });
    }
    auto withdrawn = offerer.Withdraw(id);
    for (std::thread& t : threads) t.join();
    if (withdrawn.Value) ++owners;
    ASSERT_EQ(owners.load(), 1) << "round " << round;
  }
}

TEST(SharedLobbyUnreachable, EveryCallFailsWithAOneLineMessage) {
  // A port nobody listens on: the connection is refused at once.
  SharedLobby lobby("127.0.0.1", 1, 200ms);
  std::vector<std::string> messages;
  if (auto err = lobby.Offer("n1/1", "127.0.0.1:7001", 3s)) messages.push_back(err->Message);
  if (auto r = lobby.Refresh("n1/1", 3s); r.Err) messages.push_back(r.Err->Message);
  if (auto r = lobby.Withdraw("n1/1"); r.Err) messages.push_back(r.Err->Message);
  if (auto r = lobby.Claim("n1/"); r.Err) messages.push_back(r.Err->Message);
  ASSERT_EQ(messages.size(), 4u);
  for (const std::string& m : messages) {
    EXPECT_TRUE(m.starts_with("cannot reach the lobby: ")) << m;
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
  }
  EXPECT_FALSE(lobby.Connected());
}

TEST(SharedLobbyWithAPassword, OnlyTheRightCredentialsAreLetIn) {
  testing::TestRedis redis("lobby-secret");
  if (!redis.Installed()) GTEST_SKIP() << redis.Missing();
  ASSERT_NE(redis.Port(), 0) << redis.Missing();
  {
    // A Redis 6 ACL user beside the default one.
    SharedLobby admin("127.0.0.1", redis.Port(), 1s, {"", "lobby-secret"});
    ASSERT_FALSE(admin.Ping());
    redisContext* c = redisConnect("127.0.0.1", redis.Port());
    ASSERT_TRUE(c && !c->err);
    for (const char* command :
         {"AUTH lobby-secret", "ACL SETUSER chess on >user-secret ~chess:* +@all"}) {
      auto* reply = static_cast<redisReply*>(redisCommand(c, command));
      ASSERT_TRUE(reply && reply->type != REDIS_REPLY_ERROR) << command;
      freeReplyObject(reply);
    }
    redisFree(c);
  }
  struct Case {
    LobbyCredentials credentials;
    std::string want;  // "" when the lobby lets it in
  };
  const std::vector<Case> cases = {
      {{"", "lobby-secret"}, ""},
      {{"chess", "user-secret"}, ""},
      {{"", "wrong"}, "the lobby refused the password: WRONGPASS"},
      {{"chess", "lobby-secret"}, "the lobby refused the password: WRONGPASS"},
      {{"", ""}, "the lobby refused a command: NOAUTH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credentials.User + ":" + c.credentials.Password);
    SharedLobby lobby("127.0.0.1", redis.Port(), 1s, c.credentials);
    std::vector<std::optional<Error>> errors = {lobby.Ping(),
                                                lobby.Offer("n1/1", "127.0.0.1:7001", 3s),
                                                lobby.Claim("n2/").Err};
    for (const std::optional<Error>& err : errors) {
      if (c.want.empty()) {
        EXPECT_FALSE(err) << err->Message;
        continue;
      }
      ASSERT_TRUE(err);
      EXPECT_TRUE(err->Message.starts_with(c.want)) << err->Message;
      EXPECT_EQ(err->Message.find('\n'), std::string::npos);
      EXPECT_EQ(err->Message.find("secret"), std::string::npos) << err->Message;
    }
  }
}

}  // namespace
}  // namespace chess
