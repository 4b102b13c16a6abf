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

}  // namespace
