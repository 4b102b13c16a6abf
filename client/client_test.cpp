// The client against a scripted server on loopback: every console line and
// every byte it sends, for whole dialogues, compared as whole transcripts.
#include "client/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "client/connect.h"
#include "client/escape.h"
#include "game/game.h"
#include "protocol/protocol.h"
#include "testkit/testkit.h"

namespace chess {
namespace {

using testkit::Fd;
using testkit::Script;
using testkit::ScriptedServer;

// The console of an in-process client run.
struct ClientRun {
  bool Connected = false;  // RunClient's result
  std::string Out;         // all the client printed
};

// A temporary file, already unlinked.
Fd tempFile() {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return Fd();
  Fd fd(::dup(::fileno(f)));
  std::fclose(f);
  return fd;
}

// Runs the client against `addr` with `input` as its whole standard input,
// both on temporary files.
ClientRun runClientOn(const std::string& addr, std::string_view input) {
  Fd in = tempFile();
  Fd out = tempFile();
  testkit::WriteAll(in.Get(), input);
  ::lseek(in.Get(), 0, SEEK_SET);
  ClientRun run;
  run.Connected = RunClient(addr, in.Get(), out.Get());
  ::lseek(out.Get(), 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(out.Get(), buf, sizeof buf)) > 0;) {
    run.Out.append(buf, static_cast<std::size_t>(n));
  }
  return run;
}

// ---- texts of the dialogue ----

const std::string Greeting = "CHESS-SERVER v1.0\n";
const std::string Prompt = "You> ";
const std::string Lost = "\nConnection lost.\n";
const std::string Bye = "Goodbye!\n";
const std::string Failed = "Failed to join a game.\n";

std::string matched(std::string_view colour) {
  return "\nMatched! You play " + std::string(colour) +
         ".\nMoves: e2e4, g1f3, e7e8q | RESIGN | QUIT\n\n";
}

// The rendered game after `moves`, exactly as the server's Board block holds it.
std::string rendered(std::initializer_list<std::string_view> moves) {
  Game g = NewGame();
  for (std::string_view m : moves) {
    const Expected<std::string> r = g.MakeMove(m);
    EXPECT_TRUE(r.ok()) << m << ": " << (r.Err ? r.Err->Message : "");
  }
  return g.Render();
}

// The client shows a block's rendered text whole, then one empty line.
std::string shown(const std::string& renderedText) {
  return renderedText + "\n";
}

std::string startText() {
  return rendered({});
}
std::string foolsMateText() {
  return rendered({"f2f3", "e7e5", "g2g4", "d8h4"});
}
std::string stalemateText() {
  // Loyd's ten-move stalemate.
  return rendered({"e2e3", "a7a5", "d1h5", "a8a6", "h5a5", "h7h5", "h2h4", "a6h6", "a5c7", "f7f6",
                   "c7d7", "e8f7", "d7b7", "d8d3", "b7b8", "d3h7", "b8c8", "f7g6", "c8e6"});
}
// The block a server may send after Black's resignation: a banner, no check.
std::string resignedText() {
  Game g = NewGame();
  EXPECT_TRUE(g.MakeMove("e2e4").ok());
  g.Over = true;
  g.Result = WhiteWins;
  return g.Render();
}

// ---- the fixed texts themselves ----

TEST(ClientTexts, StartBlockAsTheClientShowsIt) {
  // Pinned by hand once, so that the table below, which builds its blocks with
  // the game's own renderer, rests on known bytes.
  const std::string want =
      "  a  b  c  d  e  f  g  h\n"
      "8  r  n  b  q  k  b  n  r  8\n"
      "7  p  p  p  p  p  p  p  p  7\n"
      "6  .  .  .  .  .  .  .  .  6\n"
      "5  .  .  .  .  .  .  .  .  5\n"
      "4  .  .  .  .  .  .  .  .  4\n"
      "3  .  .  .  .  .  .  .  .  3\n"
      "2  P  P  P  P  P  P  P  P  2\n"
      "1  R  N  B  Q  K  B  N  R  1\n"
      "  a  b  c  d  e  f  g  h\n"
      "\n"
      "  Move 1 | WHITE to move\n"
      "\n";
  ScriptedServer server(Script{Greeting + "MATCHED game-1 WHITE\n" + BoardBlock(startText()),
                               /*Close=*/false});
  ASSERT_TRUE(server.Listening());
  const ClientRun run = runClientOn(server.Address(), "QUIT\n");
  EXPECT_EQ(run.Out, "Connected to " + server.Address() + "\n" + Greeting + matched("WHITE") +
                         want + Prompt + "Disconnecting...\n" + Bye);
  EXPECT_EQ(server.Received(), "HELLO\n");
  EXPECT_FALSE(server.TimedOut());
}

// ---- dialogues ----

struct Dialogue {
  std::string Name;
  std::string FromServer;  // all the server sends, in one piece
  bool ServerCloses;       // after sending it
  std::string Typed;       // the client's whole standard input
  std::string WantOut;     // the console after "Connected to ADDR\n"
  std::string WantSent;    // what the client sends after "HELLO\n"
};

std::ostream& operator<<(std::ostream& os, const Dialogue& d) {
  return os << d.Name;
}

std::vector<Dialogue> dialogues() {
  const std::string start = startText();
  const std::string f3 = rendered({"f2f3"});
  const std::string e5 = rendered({"f2f3", "e7e5"});
  const std::string g4 = rendered({"f2f3", "e7e5", "g2g4"});
  const std::string mate = foolsMateText();
  const std::string check = rendered({"e2e4", "f7f6", "d1h5"});
  const std::string white = Greeting + "MATCHED game-1 WHITE\n";
  const std::string clocked =
      NewBoard().Display(White) + ClockedStatusLine(1, 300000, 300000, "WHITE");
  const std::string agreed = NewBoard().Display(White) + DrawBanner(DrawReason::Agreement);
  const std::string flagged = NewBoard().Display(White) + TimeUpBanner("WHITE", "BLACK", false);
  const std::string inGame = Greeting + matched("WHITE");
  const std::string longLine(70000, 'x');

  std::string noStatus = "BOARD\n";
  std::string noStatusShown;
  for (int i = 0; i < 70; ++i) noStatus += "x\n";
  for (int i = 0; i < 64; ++i) noStatusShown += i ? "\nx" : "x";

  return {
      {"WholeGameAsBlack",
       Greeting + "WAITING\nMATCHED game-1 BLACK\n" + BoardBlock(start) + BoardBlock(f3) +
           "ERROR illegal move: e7e4\n" + BoardBlock(e5) + BoardBlock(g4) + BoardBlock(mate),
       false, "e7e5\ne7e4\ne7e5\nd8h4\nd8h4\nnever read\n",
       Greeting + "Waiting for an opponent...\n" + matched("BLACK") + shown(start) + Prompt +
           shown(f3) + Prompt + "  ERROR illegal move: e7e4\n" + Prompt + shown(e5) + Prompt +
           shown(g4) + Prompt + shown(mate) + Bye,
       "e7e5\ne7e4\ne7e5\nd8h4\nd8h4\n"},
      {"CheckNoticeKeptInsideTheBlock", white + BoardBlock(check), true, "g7g6\n",
       inGame + shown(check) + Prompt + Lost + Bye, "g7g6\n"},
      {"StalemateEndsTheGame", white + BoardBlock(stalemateText()), false, "e2e4\n",
       inGame + shown(stalemateText()) + Bye, ""},
      {"BannerWithoutCheckEndsTheGame", white + BoardBlock(resignedText()), false, "e2e4\n",
       inGame + shown(resignedText()) + Bye, ""},
      // A server with clocks and draw rules: the clocked status line ends
      // its block as the plain one does, a draw's banner ends the game, and
      // an offer's line prints nothing.
      {"ClockedBlocksAndADrawAgreed",
       white + BoardBlock(clocked) + "DRAW OFFERED\n" + BoardBlock(agreed), false, "1\n2\n",
       inGame + shown(clocked) + Prompt + Prompt + shown(agreed) + Bye, "1\n2\n"},
      {"FlagFallEndsTheGame", white + BoardBlock(flagged), false, "", inGame + shown(flagged) + Bye,
       ""},
      {"WinsOutsideABlockIsNotGameOver", white + "ERROR WINS\nSTALEMATE\n", true, "a\nb\n",
       inGame + "  ERROR WINS\n" + Prompt + Prompt + Lost + Bye, "a\nb\n"},
      {"ErrorLinesTrimmedAndIndented",
       white + "ERROR invalid columns\n  ERROR  spaced \r\nERRORS whatever\nERROR\nerror lower\n",
       true, "1\n2\n3\n4\n5\n",
       inGame + "  ERROR invalid columns\n" + Prompt + "  ERROR  spaced\n" + Prompt +
           "  ERRORS whatever\n" + Prompt + "  ERROR\n" + Prompt + Prompt + Lost + Bye,
       "1\n2\n3\n4\n5\n"},
      {"OtherLinesPrintNothingButPrompt", white + "WAITING\nhello there\n\n BOARDS\n", true,
       "1\n2\n3\n4\n", inGame + Prompt + Prompt + Prompt + Prompt + Lost + Bye, "1\n2\n3\n4\n"},
      {"QuitIsNeverSent", white + BoardBlock(start), false, " \tQUIT \r\nnever read\n",
       inGame + shown(start) + Prompt + "Disconnecting...\n" + Bye, ""},
      {"LowercaseQuitAndResignAreSent", white + BoardBlock(start) + "ERROR invalid columns\n", true,
       "quit\nRESIGN\n",
       inGame + shown(start) + Prompt + "  ERROR invalid columns\n" + Prompt + Lost + Bye,
       "quit\nRESIGN\n"},
      {"TypedLinesSentTrimmedEmptyIncluded", white + "1\n2\n3\n", true, "\n   \t\n  e2e4 \r\n",
       inGame + Prompt + Prompt + Prompt + Lost + Bye, "\n\ne2e4\n"},
      {"EndOfInputActsAsQuit", white + BoardBlock(start), false, "",
       inGame + shown(start) + Prompt + "Disconnecting...\n" + Bye, ""},
      {"LastLineWithoutLineFeedIsSent", white + BoardBlock(start) + BoardBlock(f3), false, "f2f3",
       inGame + shown(start) + Prompt + shown(f3) + Prompt + "Disconnecting...\n" + Bye, "f2f3\n"},
      {"LongestTypedLineIsSent", white + "1\n", true, std::string(MaxLineBytes, 'y') + "\n",
       inGame + Prompt + Lost + Bye, std::string(MaxLineBytes, 'y') + "\n"},
      {"OverlongTypedLineIsNotSent", white + "1\n", true, longLine + "\ne2e4\n",
       inGame + Prompt + "  line too long (at most 4096 bytes)\n" + Prompt + Lost + Bye, "e2e4\n"},
      {"OverlongTypedLineAtEndOfInput", white + "1\n", false, longLine,
       inGame + Prompt + "  line too long (at most 4096 bytes)\nDisconnecting...\n" + Bye, ""},

      // Bytes that would drive the terminal are shown as escapes; carriage
      // return, tab and UTF-8 text pass, so real servers' text is unchanged.
      {"ControlBytesShownEscaped",
       "\x1b[2JCHESS\x07\nMATCHED game-1 WH\x1bITE\nBOARD\n"
       "row \x1b]0;owned\x07 \x7f \xc2\x9b \x9b caf\xc3\xa9\t\r\n\n  Move 1 | WHITE to move\n\n"
       "ERROR \x1b[31mred\n",
       true, "1\n2\n",
       "\\x1B[2JCHESS\\x07\n" + matched("WH\\x1BITE") +
           "row \\x1B]0;owned\\x07 \\x7F \\xC2\\x9B \\x9B caf\xc3\xa9\t\r\n\n  Move 1 | WHITE to "
           "move\n\n" +
           Prompt + "  ERROR \\x1B[31mred\n" + Prompt + Lost + Bye,
       "1\n2\n"},

      // The server going away at each stage.
      {"ClosedBeforeGreeting", "", true, "", Failed, ""},
      {"ClosedAfterGreeting", Greeting, true, "", Greeting + Failed, ""},
      {"GreetingWithoutLineFeed", "CHESS", true, "", "CHESS" + Failed, ""},
      {"GreetingPrintedAsReceived", "  CHESS-SERVER v9 \r\n", true, "",
       "  CHESS-SERVER v9 \r\n" + Failed, ""},
      {"RefusedHandshake", Greeting + "ERROR expected HELLO\n", true, "", Greeting + Failed, ""},
      {"WaitingThenClosed", Greeting + "WAITING\n", true, "",
       Greeting + "Waiting for an opponent...\n" + Failed, ""},
      {"WaitingIsCaseSensitive", Greeting + "waiting\nMATCHED game-1 WHITE\n", true, "",
       Greeting + Failed, ""},
      {"SecondWaitingFailsToJoin", Greeting + "WAITING\nWAITING\n", true, "",
       Greeting + "Waiting for an opponent...\n" + Failed, ""},
      {"ClosedAfterMatched", white, true, "", inGame + Lost + Bye, ""},
      {"MatchedWithoutLineFeed", Greeting + "MATCHED game-1 WHITE", true, "", inGame + Lost + Bye,
       ""},
      {"ClosedAfterBoardHeader", white + "BOARD\n", true, "e2e4\n",
       inGame + "\n\n" + Prompt + Lost + Bye, "e2e4\n"},
      {"ClosedInsideBlock", white + "BOARD\n" + start.substr(0, start.find("6  .")) + "6  .  .",
       true, "e2e4\n", inGame + start.substr(0, start.find("6  .")) + "\n" + Prompt + Lost + Bye,
       "e2e4\n"},
      {"ClosedAfterBlock", white + BoardBlock(start), true, "e2e4\n",
       inGame + shown(start) + Prompt + Lost + Bye, "e2e4\n"},
      {"ClosedAfterError", white + "ERROR game is over\n", true, "e2e4\n",
       inGame + "  ERROR game is over\n" + Prompt + Lost + Bye, "e2e4\n"},

      // The colour field of MATCHED.
      {"MatchedTrimmed", Greeting + " MATCHED game-7 BLACK \r\n", true, "",
       Greeting + matched("BLACK") + Lost + Bye, ""},
      {"MatchedTwoBlanksGivesEmptyColour", Greeting + "MATCHED game-1  WHITE\n", true, "",
       Greeting + matched("") + Lost + Bye, ""},
      {"MatchedAloneGivesEmptyColour", Greeting + "MATCHED\n", true, "",
       Greeting + matched("") + Lost + Bye, ""},
      {"MatchedTwoFieldsGivesEmptyColour", Greeting + "MATCHED game-1\n", true, "",
       Greeting + matched("") + Lost + Bye, ""},
      {"MatchedExtraFieldsIgnored", Greeting + "MATCHEDX game-1 WHITE more\n", true, "",
       Greeting + matched("WHITE") + Lost + Bye, ""},

      // Blocks from a server that does not keep to the format.
      {"BlockLinesKeepCarriageReturns",
       white + "BOARD\r\nrow\r\n\r\n  Move 1 | WHITE to move\r\n\r\n", true, "e2e4\n",
       inGame + "row\r\n\r\n  Move 1 | WHITE to move\r\n\n" + Prompt + Lost + Bye, "e2e4\n"},
      {"BlockWithoutStatusLineIsCapped", white + noStatus, true, "1\n2\n3\n4\n5\n6\n7\n8\n",
       inGame + noStatusShown + "\n\n" + Prompt + Prompt + Prompt + Prompt + Prompt + Prompt +
           Prompt + Lost + Bye,
       "1\n2\n3\n4\n5\n6\n7\n"},
      {"OverlongServerLineEndsTheConnection",
       white + BoardBlock(start) + longLine + "\n" + BoardBlock(start), true, "e2e4\nd2d4\n",
       inGame + shown(start) + Prompt + Lost + Bye, "e2e4\n"},
      {"OverlongLineInsideBlock", white + "BOARD\nrow\n" + longLine + "\n" + BoardBlock(start),
       true, "e2e4\nd2d4\n", inGame + "row\n\n" + Prompt + Lost + Bye, "e2e4\n"},
  };
}

class ClientDialogue : public testing::TestWithParam<Dialogue> {};

TEST_P(ClientDialogue, Transcript) {
  const Dialogue& d = GetParam();
  ScriptedServer server(Script{d.FromServer, d.ServerCloses});
  ASSERT_TRUE(server.Listening());
  const ClientRun run = runClientOn(server.Address(), d.Typed);
  EXPECT_TRUE(run.Connected);
  EXPECT_EQ(run.Out, "Connected to " + server.Address() + "\n" + d.WantOut);
  EXPECT_EQ(server.Received(), "HELLO\n" + d.WantSent);
  EXPECT_FALSE(server.TimedOut()) << "the client never closed its connection";
}

INSTANTIATE_TEST_SUITE_P(All, ClientDialogue, testing::ValuesIn(dialogues()),
                         [](const auto& info) { return info.param.Name; });

// ---- the prompt shows before the client waits ----

TEST(ClientConsole, PromptVisibleBeforeReadingInput) {
  ScriptedServer server(Script{Greeting + "MATCHED game-1 WHITE\n" + BoardBlock(startText()),
                               /*Close=*/false});
  ASSERT_TRUE(server.Listening());
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  testkit::Fd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);

  bool connected = false;
  std::thread client(
      [&] { connected = RunClient(server.Address(), inRead.Get(), outWrite.Get()); });
  // Nothing is typed until the prompt has arrived: if the client waited for
  // input before showing it, this would time out and the input end would
  // then close, ending the client.
  const std::string before = testkit::ReadUntil(outRead.Get(), Prompt);
  const bool prompted = before.ends_with(Prompt);
  testkit::WriteAll(inWrite.Get(), prompted ? "QUIT\n" : "");
  inWrite.Reset();
  client.join();
  outWrite.Reset();
  const std::string after = testkit::ReadUntil(outRead.Get(), "\x01");

  EXPECT_TRUE(prompted) << before;
  EXPECT_TRUE(connected);
  EXPECT_EQ(after, "Disconnecting...\n" + Bye);
  EXPECT_EQ(server.Received(), "HELLO\n");
}

// ---- what is shown of the server's bytes ----

TEST(EscapeControls, Cases) {
  const struct {
    std::string In;
    std::string Want;
  } cases[] = {
      {"  Move 1 | WHITE to move\r\n", "  Move 1 | WHITE to move\r\n"},
      {"a\tb", "a\tb"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), "\\x00\\x01\\x1B\\x1F\\x7F"},
      // C1 controls as UTF-8 and as lone bytes; other UTF-8, and bytes that
      // are neither, pass.
      {"\xc2\x85\xc2\x9b\xc2\x9f\xc2\xa0", "\\xC2\\x85\\xC2\\x9B\\xC2\\x9F\xc2\xa0"},
      {"\x80\x9b\x9f\xa0\xff", "\\x80\\x9B\\x9F\xa0\xff"},
      {"\xe2\x82\xac \xe2\x80\x9b \xf0\x9f\x98\x80", "\xe2\x82\xac \xe2\x80\x9b \xf0\x9f\x98\x80"},
      {"\xc3\x9b\x9b", "\xc3\x9b\\x9B"},  // a continuation byte too many
      {"\xc2", "\xc2"},
      {"\\x1B", "\\x1B"},  // text that reads like an escape is left as it is
  };
  for (const auto& c : cases) EXPECT_EQ(client::EscapeControls(c.In), c.Want) << c.In;
}

// ---- addresses ----

struct AddressCase {
  std::string Name;
  std::string Host;   // where the scripted server listens
  std::string Typed;  // the address given to the client; PORT is replaced
};

std::ostream& operator<<(std::ostream& os, const AddressCase& c) {
  return os << c.Typed;
}

class ClientAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(ClientAddress, ConnectsAndShowsTheAddressAsTyped) {
  const AddressCase& c = GetParam();
  ScriptedServer server(Script{Greeting}, c.Host);
  if (!server.Listening()) GTEST_SKIP() << "cannot listen on " << c.Host;
  std::string addr = c.Typed;
  addr.replace(addr.find("PORT"), 4, std::to_string(server.Port()));
  const ClientRun run = runClientOn(addr, "");
  EXPECT_TRUE(run.Connected);
  EXPECT_EQ(run.Out, "Connected to " + addr + "\n" + Greeting + Failed);
  EXPECT_EQ(server.Received(), "HELLO\n");
}

INSTANTIATE_TEST_SUITE_P(Forms, ClientAddress,
                         testing::Values(AddressCase{"Numeric", "127.0.0.1", "127.0.0.1:PORT"},
                                         AddressCase{"Localhost", "127.0.0.1", "localhost:PORT"},
                                         AddressCase{"PortOnly", "127.0.0.1", ":PORT"},
                                         AddressCase{"PortOnlyV6", "::1", ":PORT"},
                                         AddressCase{"BracketedV6", "::1", "[::1]:PORT"}),
                         [](const auto& info) { return info.param.Name; });

TEST(ClientConnect, Failures) {
  const std::string refused = "127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort());
  const struct {
    std::string Addr;
    std::string Want;
  } cases[] = {
      {refused, "Connection refused"},
      {"localhost", "missing port in address"},
      {"127.0.0.1:", "missing port in address"},
      {"", "missing port in address"},
      {"127.0.0.1:99999", "invalid port \"99999\""},
      {"127.0.0.1: 80", "invalid port \" 80\""},
      {"127.0.0.1:http", "invalid port \"http\""},
      {"[::1", "missing ']' in address"},
      {"[::1]", "missing port in address"},
      {"[::1]x:80", "missing port in address"},
      {"::1:80", "too many colons in address"},
  };
  std::string got, want;
  for (const auto& c : cases) {
    const ClientRun run = runClientOn(c.Addr, "");
    got += (run.Connected ? "connected " : "") + run.Out;
    want += "Error connecting to " + c.Addr + ": " + c.Want + "\n";
  }
  EXPECT_EQ(got, want);
}

TEST(ClientConnect, UnknownHostGetsTheResolverMessage) {
  const ClientRun run = runClientOn("no-such-host.invalid:8080", "");
  EXPECT_FALSE(run.Connected);
  const std::string prefix = "Error connecting to no-such-host.invalid:8080: ";
  EXPECT_TRUE(run.Out.starts_with(prefix) && run.Out.size() > prefix.size() + 1 &&
              run.Out.ends_with("\n") && run.Out.find('\n') == run.Out.size() - 1)
      << run.Out;
}

// ---- the chess binary ----

TEST(ClientBinary, CannotConnectEndsWithStatusOne) {
  const std::string addr = "127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort());
  testkit::Child chess({CHESS_BINARY, "connect", addr});
  ASSERT_TRUE(chess.Running());
  EXPECT_EQ(chess.Wait(), 1);
  EXPECT_EQ(chess.Output(), "Error connecting to " + addr + ": Connection refused\n");
}

TEST(ClientBinary, ServerGoneWhileWritingDoesNotKillTheClient) {
  // The server reads Hello, sends everything in one piece and closes its
  // socket at once. The client has the whole text buffered, so it goes on
  // answering each message; its writes after the first meet a reset
  // connection, which must come back as an error, not as SIGPIPE.
  const std::string start = startText();
  ScriptedServer server(Script{
      Greeting + "MATCHED game-1 WHITE\n" + BoardBlock(start) + "ERROR a\nERROR b\nERROR c\n",
      /*Close=*/true, /*ReadLineFirst=*/true, /*Abort=*/true});
  ASSERT_TRUE(server.Listening());
  testkit::Child chess({CHESS_BINARY, "connect", server.Address()});
  ASSERT_TRUE(chess.Running());
  chess.Write("e2e4\ne2e4\ne2e4\ne2e4\ne2e4\n");
  chess.CloseInput();
  EXPECT_EQ(chess.Wait(), 0);
  EXPECT_EQ(chess.Output(), "Connected to " + server.Address() + "\n" + Greeting +
                                matched("WHITE") + shown(start) + Prompt + "  ERROR a\n" + Prompt +
                                "  ERROR b\n" + Prompt + "  ERROR c\n" + Prompt + Lost + Bye);
  EXPECT_EQ(server.Received(), "HELLO\n");
}

}  // namespace
}  // namespace chess
