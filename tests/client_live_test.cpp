// The live client as its user sees it: the chess binary on a pseudo-terminal
// against the real server, a plain socket or a scripted server, its screen
// drawn from what it wrote. Every wait is bounded; nothing waits by sleeping.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "game/game.h"
#include "protocol/protocol.h"
#include "testkit/testkit.h"

namespace chess {
namespace {

using testkit::Child;
using testkit::PtyChild;
using testkit::Screen;
using testkit::Script;
using testkit::ScriptedServer;
using testkit::ServerProcess;

const std::string Greeting = "CHESS-SERVER v1.0\n";

std::vector<std::string> live(const std::string& addr,
                              std::initializer_list<std::string> options = {}) {
  std::vector<std::string> argv = {CHESS_BINARY, "connect", "--live"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(addr);
  return argv;
}

const std::string Closed =
    "The connection closed: your opponent left, or the server stopped.\nGoodbye!\n";

std::string rendered(const std::vector<std::string_view>& moves) {
  Game g = NewGame();
  for (std::string_view m : moves) EXPECT_TRUE(g.MakeMove(m).ok()) << m;
  return g.Render();
}

// The rendered text as a screen shows it: without the last line feed.
std::string onScreen(const std::string& text) {
  return text.substr(0, text.size() - 1);
}

// The cursor stands on a line that reads `prompt` then `typed`, right after
// the typed text: a prompt with the user's half-typed line intact.
auto atPrompt(const std::string& prompt, const std::string& typed = "") {
  return [line = prompt + typed](const Screen& s) {
    return s.CursorLine() == line.substr(0, line.find_last_not_of(' ') + 1) &&
           s.CursorCol() == static_cast<int>(line.size());
  };
}

// The Board blocks of a game as the server sends them: the initial position,
// then the position after each move.
std::string blocksOf(const std::vector<std::string_view>& moves) {
  Game g = NewGame();
  std::string blocks = BoardBlock(g.Render());
  for (std::string_view m : moves) {
    EXPECT_TRUE(g.MakeMove(m).ok()) << m;
    blocks += BoardBlock(g.Render());
  }
  return blocks;
}

// What the live client without a terminal shows of those blocks when it
// plays `me` and asks for the server's board text: each board, and before
// each after the first the move named in SAN.
std::string seenAs(std::int64_t me, const std::vector<std::string_view>& moves) {
  Game g = NewGame();
  GameRecord record = NewGameRecord();
  std::string seen = g.Render() + "\n";
  for (std::string_view m : moves) {
    const std::int64_t mover = g.Turn;
    EXPECT_TRUE(g.MakeMove(m).ok()) << m;
    const Expected<std::string> san = record.PlayText(m);
    EXPECT_TRUE(san.ok()) << m;
    seen += (mover == me      ? std::string("You")
             : mover == White ? "White"
                              : "Black") +
            " played " + san.Value + "\n" + g.Render() + "\n";
  }
  return seen;
}

std::size_t count(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Fool's mate between two live clients. No one presses a key to see the
// other's move; Black's move, typed while White thinks, survives White's
// board arriving; White's empty line only redraws the board (sent, it would
// come back as an ERROR at White's next turn); both learn the result, and
// the moves named. Black asks for the server's own board text.
TEST(LiveGame, FoolsMateWithoutWaitingForKeys) {
  ServerProcess server(CHESS_BINARY);
  ASSERT_TRUE(server.Up()) << "the server did not start: " << server.Failure();

  PtyChild black(live(server.Addr(), {"--server-board"}));
  ASSERT_TRUE(black.WaitForText("Waiting for an opponent...")) << black.GetScreen().Text();
  PtyChild white(live(server.Addr()));
  ASSERT_TRUE(white.WaitFor(atPrompt("White (you) to move> "))) << white.GetScreen().Text();
  ASSERT_TRUE(black.WaitFor(atPrompt("White to move, waiting... "))) << black.GetScreen().Text();
  EXPECT_NE(white.GetScreen().Text().find("Matched! You play WHITE."), std::string::npos);

  black.Type("e7e");
  ASSERT_TRUE(black.WaitFor(atPrompt("White to move, waiting... ", "e7e")));
  white.Type("f2f3\r");
  ASSERT_TRUE(black.WaitFor(atPrompt("Black (you) to move> ", "e7e"))) << black.GetScreen().Text();
  EXPECT_NE(
      black.GetScreen().Text().find(onScreen(rendered({"f2f3"})) + "\n\nBlack (you) to move> e7e"),
      std::string::npos)
      << black.GetScreen().Text();
  ASSERT_TRUE(white.WaitFor(atPrompt("Black to move, waiting... "))) << white.GetScreen().Text();

  const std::string status = "Move 2 | BLACK to move";
  white.Type("\r");
  ASSERT_TRUE(white.WaitFor([&](const Screen&) { return count(white.Output(), status) == 2; }));
  ASSERT_TRUE(white.WaitFor(atPrompt("Black to move, waiting... ")));

  black.Type("5\r");
  ASSERT_TRUE(white.WaitFor(atPrompt("White (you) to move> "))) << white.GetScreen().Text();
  EXPECT_NE(white.GetScreen().Text().find(onScreen(rendered({"f2f3", "e7e5"}))), std::string::npos);
  white.Type("g2g4\r");
  const std::string g4 = onScreen(rendered({"f2f3", "e7e5", "g2g4"}));
  ASSERT_TRUE(black.WaitFor([&](const Screen& s) {
    return s.Text().find(g4) != std::string::npos && atPrompt("Black (you) to move> ")(s);
  })) << black.GetScreen().Text();
  black.Type("d8h4\r");

  const std::string mate = onScreen(rendered({"f2f3", "e7e5", "g2g4", "d8h4"}));
  EXPECT_EQ(white.Wait(), 0);
  EXPECT_EQ(black.Wait(), 0);
  EXPECT_NE(
      white.GetScreen().Text().find(mate + "\n\n  Checkmate: Black wins; you lose.\nGoodbye!"),
      std::string::npos)
      << white.GetScreen().Text();
  EXPECT_NE(black.GetScreen().Text().find("You played Qh4#\n" + mate +
                                          "\n\n  Checkmate: you win!\nGoodbye!"),
            std::string::npos)
      << black.GetScreen().Text();
  EXPECT_NE(white.GetScreen().Text().find("Black played Qh4#\n" + mate), std::string::npos)
      << white.GetScreen().Text();
  EXPECT_EQ(white.Output().find("ERROR"), std::string::npos) << white.GetScreen().Text();
  EXPECT_EQ(black.Output().find("ERROR"), std::string::npos) << black.GetScreen().Text();
  EXPECT_EQ(server.Quit(), 0);
}

// White is a plain socket that moves, then quits while Black is typing: all
// Black can know is that the connection closed.
TEST(LiveGame, OpponentLeavesMidGame) {
  ServerProcess server(CHESS_BINARY);
  ASSERT_TRUE(server.Up()) << "the server did not start: " << server.Failure();

  PtyChild black(live(server.Addr(), {"--server-board"}));
  ASSERT_TRUE(black.WaitForText("Waiting for an opponent...")) << black.GetScreen().Text();
  testkit::Fd white = testkit::ConnectLoopback(server.Port());
  ASSERT_GE(white.Get(), 0);
  testkit::WriteAll(white.Get(), "HELLO\n");
  testkit::ReadUntil(white.Get(), BoardBlock(rendered({})));
  ASSERT_TRUE(black.WaitFor(atPrompt("White to move, waiting... "))) << black.GetScreen().Text();

  testkit::WriteAll(white.Get(), "e2e4\n");
  ASSERT_TRUE(black.WaitFor(atPrompt("Black (you) to move> "))) << black.GetScreen().Text();
  black.Type("e7");
  ASSERT_TRUE(black.WaitFor(atPrompt("Black (you) to move> ", "e7")));
  testkit::WriteAll(white.Get(), "QUIT\n");

  EXPECT_EQ(black.Wait(), 0);
  EXPECT_NE(black.GetScreen().Text().find(onScreen(rendered({"e2e4"})) + "\n\n" + onScreen(Closed)),
            std::string::npos)
      << black.GetScreen().Text();
  EXPECT_EQ(server.Quit(), 0);
}

// Resigning asks first; only a yes sends RESIGN, and nothing else went out:
// not the empty line, not the answers.
TEST(LiveClient, ResignAsksFirst) {
  ScriptedServer server(Script{Greeting + "MATCHED game-1 WHITE\n" + BoardBlock(rendered({})),
                               /*Close=*/true, /*ReadLineFirst=*/false, /*Abort=*/false,
                               /*CloseAfter=*/"RESIGN\n"});
  ASSERT_TRUE(server.Listening());
  PtyChild white(live(server.Address()));
  ASSERT_TRUE(white.WaitFor(atPrompt("White (you) to move> "))) << white.GetScreen().Text();

  white.Type("\r");
  ASSERT_TRUE(white.WaitFor(
      [&](const Screen&) { return count(white.Output(), "Move 1 | WHITE to move") == 2; }));
  white.Type("resign\r");
  ASSERT_TRUE(white.WaitFor(atPrompt("Resign the game? (y/n) "))) << white.GetScreen().Text();
  white.Type("n\r");
  ASSERT_TRUE(white.WaitFor(atPrompt("White (you) to move> "))) << white.GetScreen().Text();
  EXPECT_NE(white.GetScreen().Text().find("Resign the game? (y/n) n\n  Not resigned.\n"),
            std::string::npos)
      << white.GetScreen().Text();
  white.Type("RESIGN\r");
  ASSERT_TRUE(white.WaitFor(atPrompt("Resign the game? (y/n) "))) << white.GetScreen().Text();
  white.Type("y\r");

  EXPECT_EQ(white.Wait(), 0);
  EXPECT_NE(white.GetScreen().Text().find(
                "The connection was closed by the server after your resignation.\nGoodbye!"),
            std::string::npos)
      << white.GetScreen().Text();
  EXPECT_EQ(server.Received(), "HELLO\nRESIGN\n");
  EXPECT_FALSE(server.TimedOut());
}

// Bytes that would drive the terminal reach it only as visible escapes; a
// carriage return, a tab and UTF-8 text pass. Without a terminal the live
// client reads lines from its pipe and prints no prompts, so its whole output
// is compared.
TEST(LiveClient, ServerControlBytesShownEscaped) {
  ScriptedServer server(
      Script{"\x1b[2JCHESS\x07\n"
             "MATCHED game-1 WH\x1bITE\n"
             "BOARD\n"
             "row \x1b]0;owned\x07 \x7f \xc2\x9b \x9b caf\xc3\xa9\t\r\n"
             "\n"
             "  Move 1 | WHITE to move\n"
             "\n"
             "ERROR \x1b[31mred\n"});
  ASSERT_TRUE(server.Listening());
  Child client(live(server.Address()));
  ASSERT_TRUE(client.Running());
  EXPECT_EQ(client.Wait(), 0);
  EXPECT_EQ(client.Output(),
            "Connected to " + server.Address() +
                "\n"
                "\\x1B[2JCHESS\\x07\n"
                "\n"
                "Matched! You play WH\\x1BITE.\n"
                "Moves: e4, Nf3, O-O, e8=Q or e2e4 | moves | resign | quit | help\n"
                "\n"
                "row \\x1B]0;owned\\x07 \\x7F \\xC2\\x9B \\x9B caf\xc3\xa9\t\r\n"
                "\n"
                "  Move 1 | WHITE to move\n"
                "\n"
                "  (The server's text is not a board this client can read: from here on the "
                "boards are shown as they come, and moves are no longer named.)\n"
                "  ERROR \\x1B[31mred\n" +
                Closed);
  EXPECT_EQ(server.Received(), "HELLO\n");
}

// Moves typed in algebraic notation go out as coordinates; whatever the rules
// engine refuses is refused on the spot, with its message, and never sent.
TEST(LiveClient, SanSentAsCoordinatesAndRefusalsSendNothing) {
  ScriptedServer server(Script{Greeting + "MATCHED game-1 WHITE\n" + blocksOf({}),
                               /*Close=*/true, /*ReadLineFirst=*/false, /*Abort=*/false,
                               /*CloseAfter=*/"g1f3\n"});
  ASSERT_TRUE(server.Listening());
  PtyChild white(live(server.Address()));
  ASSERT_TRUE(white.WaitFor(atPrompt("White (you) to move> "))) << white.GetScreen().Text();

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"Nf4", "no knight can reach f4"},
      {"xyzzy", "not a move: xyzzy (try e4, Nf3, exd5, O-O, e8=Q or e2e4)"},
      {"e2e5", "illegal: the pawn on e2 cannot go to e5"},
      {"O-O", "cannot castle king side: f1 is not empty"},
      {"e7e5", "no white piece on e7"},
  };
  white.Type("undo\r");
  ASSERT_TRUE(
      white.WaitForText("undo\n  A network game cannot take a move back: nothing was sent."))
      << white.GetScreen().Text();
  for (const auto& [typed, message] : refused) {
    white.Type(typed + "\r");
    ASSERT_TRUE(white.WaitForText(typed + "\n  " + message + ": nothing was sent.\n"))
        << white.GetScreen().Text();
    ASSERT_TRUE(white.WaitFor(atPrompt("White (you) to move> "))) << white.GetScreen().Text();
  }
  white.Type("Nf3\r");
  EXPECT_EQ(white.Wait(), 0);
  EXPECT_EQ(server.Received(), "HELLO\ng1f3\n");
  EXPECT_NE(white.GetScreen().Text().find(onScreen(Closed)), std::string::npos)
      << white.GetScreen().Text();
}

// Typed with a UTF-8 keyboard, "é" reaches the client as one character, is
// shown as typed and is refused as no move; the C locale is read as UTF-8,
// which is what terminals send.
TEST(LiveClient, Utf8TypedIsReadWholeAndRefused) {
  for (const std::string lang : {"LANG=C.UTF-8", "LANG=C"}) {
    ScriptedServer server(Script{Greeting + "MATCHED game-1 WHITE\n" + blocksOf({}),
                                 /*Close=*/true, /*ReadLineFirst=*/false, /*Abort=*/false,
                                 /*CloseAfter=*/"e2e4\n"});
    ASSERT_TRUE(server.Listening());
    PtyChild white(live(server.Address()), {lang, "LC_ALL=", "LC_CTYPE="});
    ASSERT_TRUE(white.WaitFor(atPrompt("White (you) to move> "))) << lang;

    const std::string typed = "é2é4";  // two bytes for each é
    ASSERT_EQ(typed.size(), 6u);
    white.Type(typed + "\r");
    const std::string refusal =
        "  Moves and commands are plain ASCII letters and digits: " + typed + " is not a move.\r\n";
    ASSERT_TRUE(white.WaitFor([&](const Screen&) {
      return white.Output().find(refusal) != std::string::npos;
    })) << lang
        << "\n"
        << white.Output();
    EXPECT_NE(white.Output().find("White (you) to move> " + typed), std::string::npos)
        << lang << "\n"
        << white.Output();
    EXPECT_EQ(white.Output().find("\xc3\x83"), std::string::npos) << lang << "\n" << white.Output();
    white.Type("e4\r");
    EXPECT_EQ(white.Wait(), 0) << lang;
    EXPECT_EQ(server.Received(), "HELLO\ne2e4\n") << lang;
  }
}

// Black sees the board from Black's side, under the name of the move.
TEST(LiveClient, BlacksBoardFromBlacksSide) {
  ScriptedServer server(Script{Greeting + "MATCHED game-1 BLACK\n" + blocksOf({"e2e4"}),
                               /*Close=*/false});
  ASSERT_TRUE(server.Listening());
  PtyChild black(live(server.Address()));
  ASSERT_TRUE(black.WaitFor(atPrompt("Black (you) to move> "))) << black.GetScreen().Text();
  EXPECT_NE(black.GetScreen().Text().find("White played e4\n"
                                          "  h  g  f  e  d  c  b  a\n"
                                          "1  R  N  B  K  Q  B  N  R  1\n"
                                          "2  P  P  P  .  P  P  P  P  2\n"
                                          "3  .  .  .  .  .  .  .  .  3\n"
                                          "4  .  .  .  P  .  .  .  .  4\n"
                                          "5  .  .  .  .  .  .  .  .  5\n"
                                          "6  .  .  .  .  .  .  .  .  6\n"
                                          "7  p  p  p  p  p  p  p  p  7\n"
                                          "8  r  n  b  k  q  b  n  r  8\n"
                                          "  h  g  f  e  d  c  b  a\n"
                                          "\n"
                                          "  Move 2 | BLACK to move\n"
                                          "\n"
                                          "Black (you) to move>"),
            std::string::npos)
      << black.GetScreen().Text();
  black.Type("quit\r");
  EXPECT_EQ(black.Wait(), 0);
  EXPECT_EQ(server.Received(), "HELLO\n");
}

// A move typed while the opponent is to move is not sent: it stays on the
// line, where the opponent's move finds it, and goes out when its player
// presses Enter again; nothing waits at the server to be played blind.
TEST(LiveGame, MoveOutOfTurnStaysTypedUntilItsTurn) {
  ServerProcess server(CHESS_BINARY);
  ASSERT_TRUE(server.Up()) << "the server did not start: " << server.Failure();

  PtyChild black(live(server.Addr()));
  ASSERT_TRUE(black.WaitForText("Waiting for an opponent...")) << black.GetScreen().Text();
  testkit::Fd white = testkit::ConnectLoopback(server.Port());
  ASSERT_GE(white.Get(), 0);
  testkit::WriteAll(white.Get(), "HELLO\n");
  testkit::ReadUntil(white.Get(), BoardBlock(rendered({})));
  ASSERT_TRUE(black.WaitFor(atPrompt("White to move, waiting... "))) << black.GetScreen().Text();

  // The line as typed looks like the line given back: the refusal comes first.
  black.Type("e5\r");
  ASSERT_TRUE(
      black.WaitForText("e5\n  It is White's move, not yours: nothing was sent.\n"
                        "  Your line stays typed; press Enter again when it is your "
                        "move.\n"))
      << black.GetScreen().Text();
  ASSERT_TRUE(black.WaitFor(atPrompt("White to move, waiting... ", "e5")))
      << black.GetScreen().Text();

  testkit::WriteAll(white.Get(), "d2d4\n");
  ASSERT_TRUE(black.WaitFor(atPrompt("Black (you) to move> ", "e5"))) << black.GetScreen().Text();
  black.Type("\r");
  const std::string afterE5 =
      testkit::ReadUntil(white.Get(), BoardBlock(rendered({"d2d4", "e7e5"})));
  EXPECT_NE(afterE5.find(BoardBlock(rendered({"d2d4", "e7e5"}))), std::string::npos) << afterE5;
  ASSERT_TRUE(black.WaitFor(atPrompt("White to move, waiting... "))) << black.GetScreen().Text();
  testkit::WriteAll(white.Get(), "QUIT\n");
  EXPECT_EQ(black.Wait(), 0);
  EXPECT_EQ(black.Output().find("ERROR"), std::string::npos) << black.GetScreen().Text();
  EXPECT_EQ(server.Quit(), 0);
}

// The game: White checks on b5 and Black, who could block on c6,
// resigns. The server's last board carries the check notice and the banner
// of a mate; both clients know it is a resignation.
TEST(LiveGame, ResignationInCheckToldFromMate) {
  ServerProcess server(CHESS_BINARY);
  ASSERT_TRUE(server.Up()) << "the server did not start: " << server.Failure();
  PtyChild black(live(server.Addr()));
  ASSERT_TRUE(black.WaitForText("Waiting for an opponent...")) << black.GetScreen().Text();
  PtyChild white(live(server.Addr()));
  ASSERT_TRUE(white.WaitFor(atPrompt("White (you) to move> "))) << white.GetScreen().Text();

  // Each side's screen is read only when waited on, so each move is waited
  // for on both: the mover's screen would still show its own old prompt.
  struct Turn {
    PtyChild* Mover;
    std::string Move, MoverSees;
    PtyChild* Other;
    std::string OtherSees;
  };
  for (const Turn& t : {Turn{&white, "e4", "You played e4", &black, "White played e4"},
                        Turn{&black, "d5", "You played d5", &white, "Black played d5"},
                        Turn{&white, "Bb5", "You played Bb5+", &black, "White played Bb5+"}}) {
    t.Mover->Type(t.Move + "\r");
    ASSERT_TRUE(t.Mover->WaitForText(t.MoverSees)) << t.Mover->GetScreen().Text();
    ASSERT_TRUE(t.Other->WaitForText(t.OtherSees)) << t.Other->GetScreen().Text();
  }
  ASSERT_TRUE(black.WaitFor(atPrompt("Black (you) to move> "))) << black.GetScreen().Text();
  black.Type("resign\r");
  ASSERT_TRUE(black.WaitFor(atPrompt("Resign the game? (y/n) "))) << black.GetScreen().Text();
  black.Type("y\r");

  EXPECT_EQ(white.Wait(), 0);
  EXPECT_EQ(black.Wait(), 0);
  const std::string ending =
      "  !! BLACK IS IN CHECK !!\n\n  === BLACK RESIGNED! WHITE WINS! ===\n\n  ";
  EXPECT_NE(white.GetScreen().Text().find(ending + "Your opponent resigned: you win!\nGoodbye!"),
            std::string::npos)
      << white.GetScreen().Text();
  EXPECT_NE(black.GetScreen().Text().find(ending + "You resigned: White wins.\nGoodbye!"),
            std::string::npos)
      << black.GetScreen().Text();
  EXPECT_EQ(white.Output().find("Checkmate"), std::string::npos) << white.GetScreen().Text();
  EXPECT_EQ(black.Output().find("Checkmate"), std::string::npos) << black.GetScreen().Text();
  EXPECT_EQ(server.Quit(), 0);
}

// Two live clients, their moves piped in, keep the same game as PGN; an
// independent reader replays it to the same final position. A pipe's line is
// taken only on its player's turn, so both inputs are written at once.
struct PgnGame {
  std::string Name;
  std::string WhiteTypes, BlackTypes;
  std::vector<std::string_view> Moves;  // as played
  std::string Ending;                   // the end of the movetext
  bool WhiteSure;  // White's record knows the result too (Black resigning may close at once)
};

TEST(LiveGame, TwoClientsKeepTheGameAsPgn) {
  char dirTemplate[] = "/tmp/chess-live-pgn-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::vector<PgnGame> games = {
      {"FoolsMate",
       "f3\ng4\n",
       "e5\nQh4\n",
       {"f2f3", "e7e5", "g2g4", "d8h4"},
       "{Checkmate} 0-1\n",
       true},
      {"BlackResigns",
       "e4\nBb5\n",
       "d5\nresign\ny\n",
       {"e2e4", "d7d5", "f1b5"},
       "{Black resigns} 1-0\n",
       false},
  };
  for (const PgnGame& g : games) {
    ServerProcess server(CHESS_BINARY);
    ASSERT_TRUE(server.Up()) << "the server did not start: " << server.Failure();
    const std::string whiteFile = dir + "/" + g.Name + "-white.pgn";
    const std::string blackFile = dir + "/" + g.Name + "-black.pgn";
    Child black(live(server.Addr(), {"--pgn", blackFile}));
    ASSERT_TRUE(black.WaitForOutput("Waiting for an opponent...")) << g.Name;
    Child white(live(server.Addr(), {"--pgn", whiteFile}));
    black.Write(g.BlackTypes);
    white.Write(g.WhiteTypes);
    EXPECT_EQ(white.Wait(), 0) << g.Name << "\n" << white.Output();
    EXPECT_EQ(black.Wait(), 0) << g.Name << "\n" << black.Output();

    GameRecord record = NewGameRecord();
    for (std::string_view m : g.Moves) ASSERT_TRUE(record.PlayText(m).ok()) << m;
    for (const std::string& file : {blackFile, whiteFile}) {
      std::ifstream in(file);
      const std::string pgn((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::remove(file.c_str());
      if (file == whiteFile && !g.WhiteSure) continue;
      EXPECT_NE(pgn.find("[Event \"Network game game-1\"]\n[Site \"" + server.Addr() + "\"]\n"),
                std::string::npos)
          << pgn;
      EXPECT_TRUE(pgn.ends_with(g.Ending + "\n")) << g.Name << " " << file << "\n" << pgn;
      const testkit::PgnReplay replay = testkit::ReplayWithPgnExtract(pgn);
      ASSERT_TRUE(replay.Ok) << pgn << "\n" << replay.Output;
      EXPECT_EQ(replay.FinalFEN, record.FEN()) << pgn;
    }
    EXPECT_EQ(server.Quit(), 0);
  }
  ::rmdir(dir.c_str());
}

// A script that resigns and ends its input at once: the resignation was sent,
// so the client waits for the server to end the game rather than leaving,
// and its record says who resigned, not that the player left.
TEST(LiveGame, ResignationThenEndOfInputIsStillAResignation) {
  char fileTemplate[] = "/tmp/chess-live-resign-XXXXXX";
  const int fd = ::mkstemp(fileTemplate);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string file = fileTemplate;
  ServerProcess server(CHESS_BINARY);
  ASSERT_TRUE(server.Up()) << "the server did not start: " << server.Failure();
  Child black(live(server.Addr(), {"--pgn", file}));
  ASSERT_TRUE(black.WaitForOutput("Waiting for an opponent..."));
  Child white(live(server.Addr()));
  black.Write("resign\ny\n");
  black.CloseInput();
  white.Write("e4\n");
  EXPECT_EQ(black.Wait(), 0) << black.Output();
  EXPECT_EQ(white.Wait(), 0) << white.Output();

  EXPECT_NE(black.Output().find("  You resign; waiting for the server to end the game.\n"),
            std::string::npos)
      << black.Output();
  EXPECT_EQ(black.Output().find("Disconnecting..."), std::string::npos) << black.Output();
  EXPECT_NE(black.Output().find("  You resigned: White wins.\n"), std::string::npos)
      << black.Output();
  EXPECT_NE(white.Output().find("  Your opponent resigned: you win!\n"), std::string::npos)
      << white.Output();
  std::ifstream in(file);
  const std::string pgn((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(file.c_str());
  EXPECT_NE(pgn.find("[Result \"1-0\"]\n[Termination \"normal\"]\n"), std::string::npos) << pgn;
  EXPECT_TRUE(pgn.ends_with("1. e4 {Black resigns} 1-0\n\n")) << pgn;
  EXPECT_EQ(server.Quit(), 0);
}

// Control-C leaves as quit does, and the game is kept: not lost with the
// process.
TEST(LiveClient, ControlCLeavesAndKeepsTheGame) {
  char fileTemplate[] = "/tmp/chess-live-interrupt-XXXXXX";
  const int fd = ::mkstemp(fileTemplate);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string file = fileTemplate;
  ScriptedServer server(Script{Greeting + "MATCHED game-1 WHITE\n" + blocksOf({"e2e4", "e7e5"}),
                               /*Close=*/false});
  ASSERT_TRUE(server.Listening());
  PtyChild white(live(server.Address(), {"--pgn", file}));
  ASSERT_TRUE(white.WaitFor(atPrompt("White (you) to move> "))) << white.GetScreen().Text();
  white.Type("\x03");
  EXPECT_EQ(white.Wait(), 0);
  EXPECT_NE(white.GetScreen().Text().find("Disconnecting...\nThe game is written to " + file +
                                          ".\nGoodbye!"),
            std::string::npos)
      << white.GetScreen().Text();
  std::ifstream in(file);
  const std::string pgn((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(file.c_str());
  EXPECT_TRUE(pgn.ends_with("1. e4 e5 {White left the game} *\n\n")) << pgn;
  EXPECT_EQ(server.Received(), "HELLO\n");
}

// A long game's move list is broken into lines a console shows whole, as
// the player's dialogue does, not one line the terminal cuts mid-move.
TEST(LiveClient, LongMoveListIsWrapped) {
  std::vector<std::string_view> moves;
  for (int i = 0; i < 10; ++i) {
    for (std::string_view m : {"g1f3", "g8f6", "f3g1", "f6g8"}) moves.push_back(m);
  }
  ScriptedServer server(Script{Greeting + "MATCHED game-1 WHITE\n" + blocksOf(moves),
                               /*Close=*/true, /*ReadLineFirst=*/false, /*Abort=*/false,
                               /*CloseAfter=*/"QUIT\n"});
  ASSERT_TRUE(server.Listening());
  Child client(live(server.Address()));
  ASSERT_TRUE(client.WaitForOutput("Move 21 | WHITE to move")) << client.Output();
  client.Write("moves\nquit\n");
  EXPECT_EQ(client.Wait(), 0);
  GameRecord record = NewGameRecord();
  for (std::string_view m : moves) ASSERT_TRUE(record.PlayText(m).ok()) << m;
  const std::string list = record.MoveList();
  ASSERT_GT(list.size(), 200u);
  const std::string& out = client.Output();
  const std::size_t at = out.find("  1. Nf3 Nf6 2. Ng1 Ng8 3. Nf3");
  ASSERT_NE(at, std::string::npos) << out;
  std::string joined;
  for (std::size_t line = at; joined.size() < list.size();) {
    const std::size_t end = out.find('\n', line);
    ASSERT_NE(end, std::string::npos) << out;
    const std::string_view text = std::string_view(out).substr(line, end - line);
    EXPECT_LE(text.size(), 78u) << text;
    ASSERT_TRUE(text.starts_with("  ")) << text;
    if (!joined.empty()) joined += ' ';
    joined.append(text.substr(2));
    line = end + 1;
  }
  EXPECT_EQ(joined, list);
}

// ---- transcripts without a terminal ----

// The live client with its input on a pipe that stays open and nothing typed:
// all it shows of each way a session can end.
struct LiveTranscript {
  std::string Name;
  std::string FromServer;  // all the server sends, in one piece
  bool ServerCloses;       // after sending it
  std::string WantOut;     // the console after "Connected to ADDR\n"
  std::vector<std::string> Options = {};
};

std::ostream& operator<<(std::ostream& os, const LiveTranscript& t) {
  return os << t.Name;
}

// A rendered game that Black resigned, as the live client shows it: the
// banner, which reads like a mate's, says what happened.
std::string saidResigned(std::string text) {
  const std::string mateBanner = "=== CHECKMATE! WHITE WINS! ===";
  const std::size_t at = text.find(mateBanner);
  EXPECT_NE(at, std::string::npos) << text;
  return text.replace(at, mateBanner.size(), "=== BLACK RESIGNED! WHITE WINS! ===");
}

std::vector<LiveTranscript> liveTranscripts() {
  const std::string failed = "Failed to join a game.\n";
  const auto matched = [](std::string_view colour) {
    return "\nMatched! You play " + std::string(colour) +
           ".\nMoves: e4, Nf3, O-O, e8=Q or e2e4 | moves | resign | quit | help\n\n";
  };
  const std::string white = Greeting + "MATCHED game-1 WHITE\n";
  const std::string black = Greeting + "MATCHED game-1 BLACK\n";
  const std::string start = rendered({});
  const std::vector<std::string_view> foolsMate = {"f2f3", "e7e5", "g2g4", "d8h4"};
  const std::vector<std::string_view> stalemate = {
      "e2e3", "a7a5", "d1h5", "a8a6", "h5a5", "h7h5", "h2h4", "a6h6", "a5c7", "f7f6",
      "c7d7", "e8f7", "d7b7", "d8d3", "b7b8", "d3h7", "b8c8", "f7g6", "c8e6"};
  const std::vector<std::string_view> knightsDance = {"g1f3", "g8f6", "f3g1", "f6g8",
                                                      "g1f3", "g8f6", "f3g1", "f6g8"};
  // Black resigns after e2e4: a win's banner, no check notice.
  Game resigned = NewGame();
  EXPECT_TRUE(resigned.MakeMove("e2e4").ok());
  resigned.Over = true;
  resigned.Result = WhiteWins;
  // Black resigns in check, where c6 would have blocked: the banner and the
  // check notice of a mate, but no mate.
  Game resignedInCheck = NewGame();
  for (const char* m : {"e2e4", "d7d5", "f1b5"}) EXPECT_TRUE(resignedInCheck.MakeMove(m).ok());
  resignedInCheck.Over = true;
  resignedInCheck.Result = WhiteWins;
  const std::string lost =
      "  (This board does not follow from the last one by one legal move: from here on the "
      "boards are shown as they come, and moves are no longer named.)\n";

  return {
      {"ClosedBeforeGreeting", "", true, failed},
      {"RefusedHandshake", Greeting + "ERROR expected HELLO\n", true, Greeting + failed},
      {"WaitingThenClosed", Greeting + "WAITING\n", true,
       Greeting + "Waiting for an opponent...\n" + failed},
      {"ClosedAfterMatched", white, true, Greeting + matched("WHITE") + Closed},
      {"ClosedInsideBlock", white + "BOARD\n" + start.substr(0, start.find("6  .")) + "6  .", true,
       Greeting + matched("WHITE") + start.substr(0, start.find("6  .")) + "\n" + Closed},
      {"OverlongServerLineIsALostConnection",
       white + BoardBlock(start) + std::string(70000, 'x') + "\n", true,
       Greeting + matched("WHITE") + start + "\nConnection lost.\nGoodbye!\n"},
      // A result ends the session without waiting for the server to close.
      {"CheckmateAsBlack",
       black + blocksOf(foolsMate),
       false,
       Greeting + matched("BLACK") + seenAs(Black, foolsMate) + "  Checkmate: you win!\nGoodbye!\n",
       {"--server-board"}},
      {"CheckmateAsWhite", white + blocksOf(foolsMate), false,
       Greeting + matched("WHITE") + seenAs(White, foolsMate) +
           "  Checkmate: Black wins; you lose.\nGoodbye!\n"},
      // The record's file takes nothing: the game ends as ever, and says so.
      {"PgnThatCannotBeWritten",
       white + blocksOf(foolsMate),
       false,
       Greeting + matched("WHITE") + seenAs(White, foolsMate) +
           "  Checkmate: Black wins; you lose.\nCould not write the game to /dev/full: No space "
           "left on device\nGoodbye!\n",
       {"--pgn", "/dev/full"}},
      {"Stalemate", white + blocksOf(stalemate), false,
       Greeting + matched("WHITE") + seenAs(White, stalemate) +
           "  Stalemate: the game is drawn.\nGoodbye!\n"},
      {"OpponentResigned", white + blocksOf({"e2e4"}) + BoardBlock(resigned.Render()), false,
       Greeting + matched("WHITE") + seenAs(White, {"e2e4"}) + saidResigned(resigned.Render()) +
           "\n  Your opponent resigned: you win!\nGoodbye!\n"},
      {"OpponentResignedInCheckIsNoMate",
       white + blocksOf({"e2e4", "d7d5", "f1b5"}) + BoardBlock(resignedInCheck.Render()), false,
       Greeting + matched("WHITE") + seenAs(White, {"e2e4", "d7d5", "f1b5"}) +
           saidResigned(resignedInCheck.Render()) +
           "\n  Your opponent resigned: you win!\nGoodbye!\n"},
      // The server's own text, asked for, is shown as it came.
      {"OpponentResignedServerBoard",
       white + blocksOf({"e2e4"}) + BoardBlock(resigned.Render()),
       false,
       Greeting + matched("WHITE") + seenAs(White, {"e2e4"}) + resigned.Render() +
           "\n  Your opponent resigned: you win!\nGoodbye!\n",
       {"--server-board"}},
      // The knights go out and back twice: the rules would draw by threefold
      // repetition, which the server does not, and the client says so once.
      {"RepetitionNoted", white + blocksOf(knightsDance), true,
       Greeting + matched("WHITE") + seenAs(White, knightsDance) +
           "  (By threefold repetition the rules would draw this game; this server knows no "
           "such draw and plays on.)\n" +
           Closed},
      // A server whose boards skip moves: the client says so once, then shows
      // what comes and cannot tell a mate from a resignation.
      {"BoardsThatDoNotFollow",
       white + BoardBlock(start) + BoardBlock(rendered({"e2e4", "e7e5"})) +
           BoardBlock(rendered(foolsMate)),
       false,
       Greeting + matched("WHITE") + start + "\n" + rendered({"e2e4", "e7e5"}) + "\n" + lost +
           rendered(foolsMate) +
           "\n  Black wins, by checkmate or resignation (the boards could not be followed to "
           "tell which).\nGoodbye!\n"},
  };
}

// The rendered text of `g` with its status line carrying clocks, or with
// `banner` in its place, as a server with clocks or draw rules sends it.
std::string clockedText(const Game& g, std::int64_t whiteMs, std::int64_t blackMs) {
  return g.Board.Display(g.Turn) +
         ClockedStatusLine(g.MoveNum, whiteMs, blackMs, colorName(g.Turn));
}
std::string endedText(const Game& g, const std::string& banner) {
  return g.Board.Display(g.Turn) + banner;
}

// The games of servers with clocks or draw rules: the clocks as the status
// line gives them, a flag that falls, offers and their answers, and the draws
// the rules make.
std::vector<LiveTranscript> clockAndDrawTranscripts() {
  const auto matched = [](std::string_view colour) {
    return "\nMatched! You play " + std::string(colour) +
           ".\nMoves: e4, Nf3, O-O, e8=Q or e2e4 | moves | resign | quit | help\n\n";
  };
  const std::string white = Greeting + "MATCHED game-1 WHITE\n";
  const std::string black = Greeting + "MATCHED game-1 BLACK\n";
  Game g = NewGame();
  const std::string start = clockedText(g, 300000, 300000);
  EXPECT_TRUE(g.MakeMove("e2e4").ok());
  const std::string afterE4 = clockedText(g, 302000, 300000);
  const std::string blackFlag = endedText(g, TimeUpBanner("BLACK", "WHITE", true));
  const std::string whiteFlag = endedText(g, TimeUpBanner("WHITE", "BLACK", false));
  const std::string agreed = endedText(g, DrawBanner(DrawReason::Agreement));
  Game h = NewGame();
  for (const char* m : {"g1f3", "g8f6", "f3g1", "f6g8", "g1f3", "g8f6", "f3g1"}) {
    EXPECT_TRUE(h.MakeMove(m).ok()) << m;
  }
  const std::vector<std::string_view> dance = {"g1f3", "g8f6", "f3g1", "f6g8",
                                               "g1f3", "g8f6", "f3g1"};
  EXPECT_TRUE(h.MakeMove("f6g8").ok());
  const std::string repeated = endedText(h, DrawBanner(DrawReason::Repetition));
  return {
      {"ClocksAndAFlagThatFalls",
       white + BoardBlock(start) + BoardBlock(afterE4) + BoardBlock(blackFlag), false,
       Greeting + matched("WHITE") + start + "\nYou played e4\n" + afterE4 + "\n" + blackFlag +
           "\n  Black's time is up: you win!\nGoodbye!\n"},
      {"FlagOfASideThatCannotBeMated",
       black + BoardBlock(start) + BoardBlock(afterE4) + BoardBlock(whiteFlag),
       false,
       Greeting + matched("BLACK") + start + "\nWhite played e4\n" + afterE4 + "\n" + whiteFlag +
           "\n  White's time is up, but you cannot mate: the game is drawn.\nGoodbye!\n",
       {"--server-board"}},
      {"DrawOfferedAndAgreed",
       white + BoardBlock(start) + BoardBlock(afterE4) + "DRAW OFFERED\n" + BoardBlock(agreed),
       false,
       Greeting + matched("WHITE") + start + "\nYou played e4\n" + afterE4 + "\n" +
           "  Your opponent offers a draw: type draw to accept it, or play a move to decline "
           "it.\n" +
           agreed + "\n  The game is drawn by agreement.\nGoodbye!\n"},
      {"DrawDeclined", white + BoardBlock(start) + "DRAW DECLINED\n" + BoardBlock(afterE4), true,
       Greeting + matched("WHITE") + start + "\n  Your opponent declined your draw offer.\n" +
           "You played e4\n" + afterE4 + "\n" + Closed},
      // The server draws by repetition itself: no note that it would not.
      {"RepetitionDrawnByTheServer", white + blocksOf(dance) + BoardBlock(repeated), false,
       Greeting + matched("WHITE") + seenAs(White, dance) + "Black played Ng8\n" + repeated +
           "\n  The game is drawn by threefold repetition.\nGoodbye!\n"},
  };
}

class LiveClientTranscript : public testing::TestWithParam<LiveTranscript> {};

TEST_P(LiveClientTranscript, WithoutATerminal) {
  const LiveTranscript& t = GetParam();
  ScriptedServer server(Script{t.FromServer, t.ServerCloses});
  ASSERT_TRUE(server.Listening());
  std::vector<std::string> argv = {CHESS_BINARY, "connect", "--live"};
  argv.insert(argv.end(), t.Options.begin(), t.Options.end());
  argv.push_back(server.Address());
  Child client(argv);
  ASSERT_TRUE(client.Running());
  EXPECT_EQ(client.Wait(), 0);
  EXPECT_EQ(client.Output(), "Connected to " + server.Address() + "\n" + t.WantOut);
  EXPECT_EQ(server.Received(), "HELLO\n");
  EXPECT_FALSE(server.TimedOut()) << "the client never closed its connection";
}

INSTANTIATE_TEST_SUITE_P(All, LiveClientTranscript, testing::ValuesIn(liveTranscripts()),
                         [](const auto& info) { return info.param.Name; });
INSTANTIATE_TEST_SUITE_P(ClocksAndDraws, LiveClientTranscript,
                         testing::ValuesIn(clockAndDrawTranscripts()),
                         [](const auto& info) { return info.param.Name; });

// On a terminal the prompt carries both clocks, and the running one counts
// down between boards from the server's last figures, the half-typed line
// kept. Black's clock stands still: it is not Black's move.
TEST(LiveClient, ClocksCountDownInThePrompt) {
  Game g = NewGame();
  std::string blocks = BoardBlock(clockedText(g, 300000, 300000));
  EXPECT_TRUE(g.MakeMove("e2e4").ok());
  blocks += BoardBlock(clockedText(g, 9900, 300000));
  EXPECT_TRUE(g.MakeMove("e7e5").ok());
  blocks += BoardBlock(clockedText(g, 9900, 299000));
  ScriptedServer server(Script{Greeting + "MATCHED game-1 WHITE\n" + blocks, false});
  ASSERT_TRUE(server.Listening());
  PtyChild white(live(server.Address()));
  // White's clock as the prompt shows it, when the prompt is there with
  // `typed` after it.
  const auto whiteShown = [](const Screen& s,
                             std::string_view typed) -> std::optional<std::int64_t> {
    const std::string line = s.CursorLine();
    // The screen's line has no trailing blank.
    std::string tail = "  Black 4:59] White (you) to move> " + std::string(typed);
    if (tail.back() == ' ') tail.pop_back();
    if (!line.starts_with("[White ") || !line.ends_with(tail)) return std::nullopt;
    return ParseClockText(std::string_view(line).substr(7, line.size() - 7 - tail.size()));
  };
  std::int64_t first = 0;
  ASSERT_TRUE(white.WaitFor([&](const Screen& s) {
    const std::optional<std::int64_t> shown = whiteShown(s, "");
    if (shown) first = *shown;
    return shown.has_value();
  })) << white.GetScreen().Text();
  EXPECT_LE(first, 9900);
  white.Type("Nf");
  ASSERT_TRUE(white.WaitFor([&](const Screen& s) {
    const std::optional<std::int64_t> shown = whiteShown(s, "Nf");
    return shown && *shown < first;
  })) << white.GetScreen().Text();
  white.Type("\x15quit\r");
  EXPECT_EQ(white.Wait(), 0);
}

// The record of games a flag or an agreement ended: the result, a time
// forfeit or a normal end, and how, in the comment.
TEST(LiveClient, FlagAndAgreementAreRecorded) {
  Game g = NewGame();
  const std::string start = BoardBlock(clockedText(g, 300000, 300000));
  EXPECT_TRUE(g.MakeMove("e2e4").ok());
  const std::string afterE4 = BoardBlock(clockedText(g, 302000, 300000));
  struct Case {
    std::string Last;
    std::string Tags;
    std::string Moves;
  };
  const std::vector<Case> cases = {
      {BoardBlock(endedText(g, TimeUpBanner("BLACK", "WHITE", true))),
       "[Result \"1-0\"]\n[Termination \"time forfeit\"]\n", "1. e4 {Black's time is up} 1-0\n\n"},
      {BoardBlock(endedText(g, TimeUpBanner("BLACK", "WHITE", false))),
       "[Result \"1/2-1/2\"]\n[Termination \"time forfeit\"]\n",
       "1. e4 {Black's time is up; White cannot mate} 1/2-1/2\n\n"},
      {"DRAW OFFERED\n" + BoardBlock(endedText(g, DrawBanner(DrawReason::Agreement))),
       "[Result \"1/2-1/2\"]\n[Termination \"normal\"]\n", "1. e4 {Draw by agreement} 1/2-1/2\n\n"},
  };
  for (const Case& c : cases) {
    char fileTemplate[] = "/tmp/chess-live-flag-XXXXXX";
    const int fd = ::mkstemp(fileTemplate);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string file = fileTemplate;
    ScriptedServer server(
        Script{Greeting + "MATCHED game-1 WHITE\n" + start + afterE4 + c.Last, false});
    ASSERT_TRUE(server.Listening());
    Child client(live(server.Address(), {"--pgn", file}));
    EXPECT_EQ(client.Wait(), 0) << client.Output();
    std::ifstream in(file);
    const std::string pgn((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(file.c_str());
    EXPECT_NE(pgn.find(c.Tags), std::string::npos) << pgn;
    EXPECT_TRUE(pgn.ends_with(c.Moves)) << pgn;
  }
}

// The draw command: an offer, the acceptance of the opponent's offer (both
// sent as DRAW), and a server that takes no offers, which is then not asked
// again.
TEST(LiveClient, DrawCommand) {
  const std::string start = Greeting + "MATCHED game-1 WHITE\n" + BoardBlock(rendered({}));
  struct Case {
    std::string FromServer;
    std::string Said;
  };
  const std::vector<Case> cases = {
      {start, "  You offer a draw; your opponent may accept it, or decline it by playing on.\n"},
      {start + "DRAW OFFERED\n", "  You accept the draw offer.\n"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(Script{c.FromServer, true, false, false, "DRAW\n"});
    ASSERT_TRUE(server.Listening());
    Child client(live(server.Address()));
    client.Write("draw\n");
    EXPECT_EQ(client.Wait(), 0);
    EXPECT_EQ(server.Received(), "HELLO\nDRAW\n");
    EXPECT_NE(client.Output().find(c.Said + Closed), std::string::npos) << client.Output();
  }

  ServerProcess server(CHESS_BINARY);
  ASSERT_TRUE(server.Up()) << "the server did not start: " << server.Failure();
  Child black(live(server.Addr()));
  ASSERT_TRUE(black.WaitForOutput("Waiting for an opponent..."));
  Child white(live(server.Addr()));
  white.Write("draw\n");
  EXPECT_TRUE(white.WaitForOutput("(the server's answer to your draw offer: it takes none)\n"))
      << white.Output();
  white.Write("draw\n");
  EXPECT_TRUE(white.WaitForOutput("  This server takes no draw offers: nothing was sent.\n"))
      << white.Output();
  white.CloseInput();
  EXPECT_EQ(white.Wait(), 0) << white.Output();
  black.CloseInput();
  EXPECT_EQ(black.Wait(), 0) << black.Output();
  EXPECT_EQ(server.Quit(), 0);
}

// The options: a file that cannot be written is said before anything is
// joined; an unknown option or a missing file name shows the live usage.
TEST(LiveClient, BadOptionsEndWithStatusOne) {
  const std::string usage =
      "Usage: chess connect --live [--server-board] [--pgn FILE] <host:port>\n"
      "  --server-board   show the server's board text as it comes (Black's board\n"
      "                   is otherwise drawn from Black's side)\n"
      "  --pgn FILE       write the game to FILE as PGN when it ends\n";
  const std::string addr = "127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort());
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus", addr}, "Error: unknown option --bogus\n" + usage},
      {{addr, "--pgn"}, "Error: --pgn needs a file name\n" + usage},
      {{addr, addr}, "Error: one address only: " + addr + "\n" + usage},
      {{"--pgn", "/nonexistent-dir/game.pgn", addr},
       "Error: cannot write /nonexistent-dir/game.pgn: No such file or directory\n"},
  };
  for (const auto& [options, want] : cases) {
    std::vector<std::string> argv = {"connect", "--live"};
    argv.insert(argv.end(), options.begin(), options.end());
    const testkit::RunResult r = testkit::RunChess(argv, "");
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 1) << want;
  }
  const testkit::RunResult help = testkit::RunChess({"connect", "--live", "--help"}, "");
  EXPECT_EQ(help.out, usage);
  EXPECT_EQ(help.status, 0);
}

TEST(LiveClient, CannotConnectEndsWithStatusOne) {
  const std::string addr = "127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort());
  Child client(live(addr));
  ASSERT_TRUE(client.Running());
  EXPECT_EQ(client.Wait(), 1);
  EXPECT_EQ(client.Output(), "Error connecting to " + addr + ": Connection refused\n");
}

// No game, no record: a file named for one keeps what it held, and a name that
// was not there is not left behind empty.
TEST(LiveClient, NoGameLeavesTheRecordFileAsItWas) {
  char dirTemplate[] = "/tmp/chess-live-nogame-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string existing = dir + "/earlier.pgn";
  const std::string fresh = dir + "/fresh.pgn";
  const std::string old = "[Event \"an earlier game\"]\n\n*\n\n";
  std::ofstream(existing) << old;
  const std::string refused = "127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort());
  ScriptedServer noOpponent(Script{Greeting + "WAITING\n", /*Close=*/true});
  ASSERT_TRUE(noOpponent.Listening());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {refused, existing}, {refused, fresh}, {noOpponent.Address(), existing}};
  for (const auto& [addr, file] : cases) {
    Child client(live(addr, {"--pgn", file}));
    client.Wait();
    std::ifstream in(file);
    EXPECT_EQ(static_cast<bool>(in), file == existing) << addr << " " << file;
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file == existing) {
      EXPECT_EQ(now, old) << addr << "\n" << client.Output();
    }
  }
  std::remove(existing.c_str());
  std::remove(fresh.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace chess
