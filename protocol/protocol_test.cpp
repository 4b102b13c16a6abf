#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chess {
namespace {

TEST(ProtocolMessages, ExactBytes) {
  const std::string rendered = "board text\n";
  const std::string got = MatchedLine("game-12", "WHITE") + MatchedLine("game-3", "BLACK") +
                          BoardBlock(rendered) + ErrorLine("illegal move: e2e5") + ErrorLine("") +
                          std::string(GreetingText) + "|" + std::string(RefusalText);
  EXPECT_EQ(got,
            "MATCHED game-12 WHITE\n"
            "MATCHED game-3 BLACK\n"
            "BOARD\nboard text\n\n"
            "ERROR illegal move: e2e5\n"
            "ERROR \n"
            "CHESS-SERVER v1.0|ERROR expected HELLO");
}

}  // namespace
}  // namespace chess
