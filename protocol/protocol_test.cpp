/*
 * Pins the wire text by comparing whole strings, and checks which relay lines ParseRelayLine takes
 * apart and which it turns down. No socket is involved.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chess {
namespace {

TEST(ProtocolMessages, ExactBytes) {
  const std::string rendered = "board text\n";
  // Neither GreetingText nor RefusalText carries a line feed, so the "|" marks where one ends and
  // the other starts.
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

namespace chess {
namespace {

// The relay line both ways: what RelayLine writes reads back the same, and
// lines of another shape read as nothing.
TEST(ProtocolMessages, RelayLines) {
  EXPECT_EQ(RelayLine("n1/7-00ff", "n1-Player-3") + RelayLine("n1/7-00ff", "n1-Player-3", 12),
            "RELAY n1/7-00ff n1-Player-3\nRELAY n1/7-00ff n1-Player-3 12\n");
  // Flattens the result to one string: a missing count becomes "-", which keeps it distinct from a
  // count of 0.
  const auto read = [](std::string_view line) {
    const std::optional<RelayRequest> r = ParseRelayLine(line);
    if (!r) return std::string("none");
    return std::string(r->OfferID) + "|" + std::string(r->Player) + "|" +
           (r->Rooms ? std::to_string(*r->Rooms) : "-");
  };
  struct Case {
    std::string_view Line;
    std::string Want;
  };
  // Extra spaces before, between and after the fields are expected to be skipped, while a leading
  // tab, or a carriage return stuck to the count, makes the whole line read as nothing.
  const std::vector<Case> cases = {
      {"RELAY n1/7 n1-Player-3", "n1/7|n1-Player-3|-"},
      {"RELAY n1/7 n1-Player-3 0", "n1/7|n1-Player-3|0"},
      {"RELAY n1/7 n1-Player-3 0\r", "none"},
      {"\tRELAY n1/7 p", "none"},
      {"  RELAY   n1/7  p  40 ", "n1/7|p|40"},
      {"RELAY", "none"},
      {"RELAY n1/7", "none"},
      {"RELAY n1/7 p 4x", "none"},
      {"RELAY n1/7 p -1", "none"},
      {"RELAY n1/7 p 4 more", "none"},
      {"relay n1/7 p", "none"},
      {"HELLO", "none"},
  };
  // The line is streamed so that a failure names its case.
  for (const Case& c : cases) EXPECT_EQ(read(c.Line), c.Want) << c.Line;
}

}  // namespace
}  // namespace chess
