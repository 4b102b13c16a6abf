// The command line: the command words, the usage text and the exit statuses.
#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace chess {
namespace {

using testkit::RunChess;

const std::string usage =
    "\n  CHESS - Ky CLI Chess\n"
    "  =====================\n"
    "  chess play              Play against the computer\n"
    "  chess server [addr]     Start multiplayer server (default :8080)\n"
    "  chess connect <addr>    Connect and play vs another person\n"
    "  chess help              Show this help\n";

TEST(CommandLine, UsageTextIsExact) {
  // Pins the literal itself, so an accidental edit to the expected text shows up here apart from
  // any change in the program.
  EXPECT_EQ(usage.size(), 269u);
  const auto r = RunChess({}, "");
  EXPECT_EQ(r.out, usage + "\n");
  // The same text as for help, but running without a command counts as an error, hence 1 and not
  // 0.
  EXPECT_EQ(r.status, 1);
}

TEST(CommandLine, HelpWords) {
  for (const char* word : {"help", "-h", "--help"}) {
    // The extra word shows that arguments after a help word are ignored.
    const auto r = RunChess({word, "extra"}, "");
    EXPECT_EQ(r.out, usage + "\n") << word;
    EXPECT_EQ(r.status, 0) << word;
  }
}

TEST(CommandLine, UnknownWords) {
  // Near misses in case, dashes and length, since words must match exactly. The empty word must be
  // reported as unknown, not treated like a missing command.
  for (const char* word : {"HELP", "Play", "-help", "--h", "", "play2", "serve"}) {
    const auto r = RunChess({word}, "");
    EXPECT_EQ(r.out, "Unknown command: " + std::string(word) + "\n\n" + usage + "\n") << word;
    EXPECT_EQ(r.status, 1) << word;
  }
}

TEST(CommandLine, ConnectNeedsAnAddress) {
  const auto r = RunChess({"connect"}, "");
  EXPECT_EQ(r.out, "Usage: chess connect <host:port>\n");
  EXPECT_EQ(r.status, 1);
}

TEST(CommandLine, LiveConnectNeedsAnAddress) {
  // The option alone must not be taken for the address.
  const auto r = RunChess({"connect", "--live"}, "");
  EXPECT_EQ(r.out, "Usage: chess connect <host:port>\n");
  EXPECT_EQ(r.status, 1);
}

TEST(CommandLine, PlayIgnoresFurtherArguments) {
  const auto r = RunChess({"play", "extra", "words"}, "q\n");
  EXPECT_EQ(r.status, 0);
  // Just the two ends are compared, which leaves the board text between them free to change.
  EXPECT_TRUE(r.out.starts_with("=== CHESS VS COMPUTER ===\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("White> Goodbye!\n")) << r.out;
}

}  // namespace
}  // namespace chess
