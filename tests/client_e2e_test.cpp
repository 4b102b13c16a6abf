// Whole network games through the chess binary: a real server and real
// clients driven through their standard input, and a plain socket standing in
// for one player. Every process is started and killed here by its pid; every
// wait is bounded.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "game/game.h"
#include "protocol/protocol.h"
#include "testkit/testkit.h"

namespace chess {
namespace {

using testkit::Child;
using testkit::ServerProcess;

const std::string Greeting = "CHESS-SERVER v1.0\n";
const std::string Prompt = "You> ";
const std::string Bye = "Goodbye!\n";
const std::string Lost = "\nConnection lost.\n";

std::string matched(std::string_view colour) {
  return "\nMatched! You play " + std::string(colour) +
         ".\nMoves: e2e4, g1f3, e7e8q | RESIGN | QUIT\n\n";
}

Game played(std::initializer_list<std::string_view> moves) {
  Game g = NewGame();
  for (std::string_view m : moves) EXPECT_TRUE(g.MakeMove(m).ok()) << m;
  return g;
}

std::string rendered(std::initializer_list<std::string_view> moves) {
  return played(moves).Render();
}

// The client shows a block's rendered text, then one empty line.
std::string shown(const std::string& text) {
  return text + "\n";
}

std::string connected(const std::string& addr) {
  return "Connected to " + addr + "\n";
}

// Two real clients play Fool's mate. Each prompts after every message and
// sends a line even while the other side is to move; the server keeps such a
// line until its sender's turn, so the lines below are the moves in order plus
// two that are never taken, because the game ends first.
TEST(NetworkGame, FoolsMateBetweenTwoClients) {
  ServerProcess server(CHESS_BINARY);
  ASSERT_TRUE(server.Up()) << "the server did not start: " << server.Failure();

  Child black({CHESS_BINARY, "connect", server.Addr()});
  ASSERT_TRUE(black.WaitForOutput("Waiting for an opponent...\n")) << black.Output();
  black.Write("e7e5\nd8h4\na7a6\na7a6\n");
  black.CloseInput();

  Child white({CHESS_BINARY, "connect", server.Addr()});
  white.Write("f2f3\ng2g4\nh2h3\nh2h3\n");
  white.CloseInput();

  const std::string game = shown(rendered({})) + Prompt + shown(rendered({"f2f3"})) + Prompt +
                           shown(rendered({"f2f3", "e7e5"})) + Prompt +
                           shown(rendered({"f2f3", "e7e5", "g2g4"})) + Prompt +
                           shown(rendered({"f2f3", "e7e5", "g2g4", "d8h4"})) + Bye;
  EXPECT_EQ(white.Wait(), 0);
  EXPECT_EQ(black.Wait(), 0);
  EXPECT_EQ(white.Output(), connected(server.Addr()) + Greeting + matched("WHITE") + game);
  EXPECT_EQ(black.Output(), connected(server.Addr()) + Greeting + "Waiting for an opponent...\n" +
                                matched("BLACK") + game);
  EXPECT_EQ(server.Quit(), 0);
}

// White is a plain socket, as a line tool would be; Black the real client,
// whose first line is refused at its turn. White then quits, and the client
// sees the connection close.
TEST(NetworkGame, ClientAgainstAPlainSocket) {
  ServerProcess server(CHESS_BINARY);
  ASSERT_TRUE(server.Up()) << "the server did not start: " << server.Failure();

  Child black({CHESS_BINARY, "connect", server.Addr()});
  ASSERT_TRUE(black.WaitForOutput("Waiting for an opponent...\n")) << black.Output();
  black.Write("e7e4\ne7e5\nb8c6\ng8f6\n");
  black.CloseInput();

  testkit::Fd white = testkit::ConnectLoopback(server.Port());
  ASSERT_GE(white.Get(), 0);
  testkit::WriteAll(white.Get(), "HELLO\n");
  const std::string b0 = BoardBlock(rendered({}));
  const std::string b1 = BoardBlock(rendered({"f2f3"}));
  const std::string b2 = BoardBlock(rendered({"f2f3", "e7e5"}));
  std::string whiteGot = testkit::ReadUntil(white.Get(), b0);
  testkit::WriteAll(white.Get(), "f2f3\r\n");
  whiteGot += testkit::ReadUntil(white.Get(), b2);
  testkit::WriteAll(white.Get(), "QUIT\n");
  whiteGot += testkit::ReadUntil(white.Get(), "\x01");  // to the end of the stream

  EXPECT_EQ(whiteGot, Greeting + "MATCHED game-1 WHITE\n" + b0 + b1 + b2);
  EXPECT_EQ(black.Wait(), 0);
  EXPECT_EQ(black.Output(), connected(server.Addr()) + Greeting + "Waiting for an opponent...\n" +
                                matched("BLACK") + shown(rendered({})) + Prompt +
                                shown(rendered({"f2f3"})) + Prompt +
                                "  ERROR illegal move: e7e4\n" + Prompt +
                                shown(rendered({"f2f3", "e7e5"})) + Prompt + Lost + Bye);
  EXPECT_EQ(server.Quit(), 0);
}

// The longest line the client lets the user send is refused by the server as
// a move, and its echo inside the error still reaches the client whole: the
// two ends agree on their limits, so a long typo never costs the game.
TEST(NetworkGame, LongestTypedLineIsEchoedBack) {
  ServerProcess server(CHESS_BINARY);
  ASSERT_TRUE(server.Up()) << "the server did not start: " << server.Failure();

  testkit::Fd black = testkit::ConnectLoopback(server.Port());
  ASSERT_GE(black.Get(), 0);
  testkit::WriteAll(black.Get(), "HELLO\n");
  testkit::ReadUntil(black.Get(), "WAITING\n");

  const std::string typo(MaxLineBytes, 'z');
  Child white({CHESS_BINARY, "connect", server.Addr()});
  white.Write(typo + "\ne2e4\nQUIT\n");
  white.CloseInput();
  EXPECT_EQ(white.Wait(), 0);
  EXPECT_EQ(white.Output(),
            connected(server.Addr()) + Greeting + matched("WHITE") + shown(rendered({})) + Prompt +
                "  ERROR invalid move format: " + typo + " (use e.g. e2e4)\n" + Prompt +
                shown(rendered({"e2e4"})) + Prompt + "Disconnecting...\n" + Bye);
  EXPECT_EQ(server.Quit(), 0);
}

// The real client resigns at its first prompt. The server may or may not send
// a last block with the result before it closes; the client ends either way.
TEST(NetworkGame, ClientResigns) {
  ServerProcess server(CHESS_BINARY);
  ASSERT_TRUE(server.Up()) << "the server did not start: " << server.Failure();

  testkit::Fd black = testkit::ConnectLoopback(server.Port());
  ASSERT_GE(black.Get(), 0);
  testkit::WriteAll(black.Get(), "HELLO\n");
  std::string blackGot = testkit::ReadUntil(black.Get(), "WAITING\n");

  Child white({CHESS_BINARY, "connect", server.Addr()});
  white.Write("RESIGN\n");
  white.CloseInput();
  blackGot += testkit::ReadUntil(black.Get(), "\x01");

  Game over = NewGame();
  over.Over = true;
  over.Result = BlackWins;
  const std::string start = rendered({});
  const std::string prefix =
      connected(server.Addr()) + Greeting + matched("WHITE") + shown(start) + Prompt;
  EXPECT_EQ(white.Wait(), 0);
  const std::string& out = white.Output();
  EXPECT_TRUE(out == prefix + Lost + Bye || out == prefix + shown(over.Render()) + Bye) << out;
  const std::string blackWant = Greeting + "WAITING\nMATCHED game-1 BLACK\n" + BoardBlock(start);
  EXPECT_TRUE(blackGot == blackWant || blackGot == blackWant + BoardBlock(over.Render()))
      << blackGot;
  EXPECT_EQ(server.Quit(), 0);
}

}  // namespace
}  // namespace chess
