// Tests of chess-hostile: its command line, and one small attack run for real
// against the chess executable. The attacks themselves are the tool's own
// proof; these keep the tool working.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "tools/hostile/options.h"

namespace {

using chess::hostile::Options;
using chess::hostile::ParseOptions;

Options parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/x/chess-hostile");
  const chess::Expected<Options> o = ParseOptions(args);
  EXPECT_TRUE(o.ok()) << (o.Err ? o.Err->Message : "");
  return o.Value;
}

TEST(HostileOptions, DefaultsAreTheFullFormOfEveryAttack) {
  const Options o = parse({});
  EXPECT_EQ(o.Chess, "/opt/x/chess");
  EXPECT_FALSE(o.Quick);
  EXPECT_EQ(o.Attacks, chess::hostile::AttackNames);
  EXPECT_EQ(o.Idle, 19000);
  EXPECT_EQ(o.StallSeconds, 10);
  EXPECT_EQ(o.ServerFiles, 0);
}

TEST(HostileOptions, QuickSizesGiveWayToExplicitOnes) {
  for (const char* quick : {"--quick", "--short"}) {
    const Options o = parse({"--idle", "50", quick, "--only", "signals,idle"});
    EXPECT_TRUE(o.Quick);
    EXPECT_EQ(o.Idle, 50);
    EXPECT_EQ(o.Partial, 600);
    EXPECT_EQ(o.ServerFiles, 1024);
    // In the order they run, whatever the order asked.
    EXPECT_EQ(o.Attacks, (std::vector<std::string>{"idle", "signals"}));
  }
}

TEST(HostileOptions, TheNewerAttacksHaveShortSizesAndServerChoices) {
  const Options full = parse({});
  EXPECT_EQ(full.Newcomers, 40);
  EXPECT_EQ(full.Squat, 20000);
  EXPECT_EQ(full.AbandonSeconds, 60);
  EXPECT_EQ(full.MaxPerSource, 64);
  EXPECT_EQ(full.ServerCpus, "");
  EXPECT_FALSE(full.PlainServer);
  const Options quick =
      parse({"--quick", "--abandon", "5", "--server-cpus", "2-3,6", "--plain-server"});
  EXPECT_EQ(quick.Newcomers, 40);  // the same count: its check is one in forty
  EXPECT_EQ(quick.Squat, 1100);
  EXPECT_EQ(quick.AbandonSeconds, 5);
  EXPECT_EQ(quick.DrainWindow, 2);
  EXPECT_EQ(quick.RefillRate, 2000);
  EXPECT_EQ(quick.ServerCpus, "2-3,6");
  EXPECT_TRUE(quick.PlainServer);
  for (const char* bad : {"", "0;1", "all"}) {
    const chess::Expected<Options> o = ParseOptions({"chess-hostile", "--server-cpus", bad});
    ASSERT_FALSE(o.ok()) << bad;
    EXPECT_EQ(o.Err->Message, "bad value for --server-cpus: " + std::string(bad) +
                                  " (want a list of cores such as 0,1 or 2-3)");
  }
}

TEST(HostileOptions, BadCommandLinesSayWhatIsWrong) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unknown option: --bogus"},
      {{"--idle"}, "missing value after --idle"},
      {{"--idle", "many"}, "bad value for --idle: many (want 0..100000)"},
      {{"--hostages", "0"}, "bad value for --hostages: 0 (want 1..1000)"},
      {{"--only", "idle,flood"},
       "unknown attack: flood (want one of idle, partial, ghost, newcomer-fin, newcomer-rst, "
       "refill, squat-cap, squat-abandon, hostage, flooding, console, relay, drain, signals)"},
      {{"--only", ""},
       "unknown attack:  (want one of idle, partial, ghost, newcomer-fin, newcomer-rst, "
       "refill, squat-cap, squat-abandon, hostage, flooding, console, relay, drain, signals)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "chess-hostile");
    const chess::Expected<Options> o = ParseOptions(args);
    ASSERT_FALSE(o.ok()) << c.message;
    EXPECT_EQ(o.Err->Message, c.message);
  }
}

TEST(HostileBinary, ABadCommandLineExitsWithTwoAndTheUsage) {
  const chess::testkit::RunResult r =
      chess::testkit::RunProgram(CHESS_HOSTILE_BINARY, {"--stall", "-1"}, "");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.find("bad value for --stall: -1"), 0u) << r.out;
  EXPECT_NE(r.out.find("usage: chess-hostile"), std::string::npos) << r.out;
}

// The signals attack: three servers, each with a room and a waiting player,
// each ended by a signal. It needs no sizes and takes a second or two.
TEST(HostileBinary, TheSignalsAttackPassesAgainstOurServer) {
  const chess::testkit::RunResult r = chess::testkit::RunProgram(
      CHESS_HOSTILE_BINARY, {"--chess", CHESS_BINARY, "--quick", "--only", "signals"}, "",
      std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("SIGTERM: exit status 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nOK\n"), std::string::npos) << r.out;
}

// Two of the attacks that once denied service, each a few seconds against our
// server: ghost newcomers whose close travels with their HELLO must never be
// paired, and a drain must end once its idle room is abandoned.
TEST(HostileBinary, GhostNewcomersAndADrainWithAnIdleRoomPassAgainstOurServer) {
  for (const char* attack : {"newcomer-fin", "drain"}) {
    const chess::testkit::RunResult r = chess::testkit::RunProgram(
        CHESS_HOSTILE_BINARY, {"--chess", CHESS_BINARY, "--quick", "--only", attack}, "",
        std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << attack << "\n" << r.out;
    EXPECT_NE(r.out.find("\nOK\n"), std::string::npos) << attack << "\n" << r.out;
  }
}

}  // namespace
