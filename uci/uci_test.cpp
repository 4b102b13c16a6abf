// UCI transcripts: commands in, lines out, compared whole. The numbers of an
// info line that depend on the clock (time, nps) or on every detail of the
// search's pruning (nodes) are masked; every search is bounded by depth or
// nodes, so the rest is the same on every run.
#include "uci/uci.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <vector>

#include "ai/ai.h"

namespace chess {
namespace {

// Masks those numbers of an info line: "time 12" becomes "time *", and
// likewise nps and nodes.
std::string Masked(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::string word, out;
  bool maskNext = false;
  while (in >> word) {
    if (!out.empty()) out += ' ';
    out += maskNext ? "*" : word;
    maskNext = word == "time" || word == "nps" || word == "nodes";
  }
  return out;
}

// Runs a session. An input line "<wait>" is not sent: it waits until every
// go sent so far has printed its bestmove, so that what follows cannot race
// the search.
struct Transcript {
  std::vector<std::string> out;
  int status = -1;
};

Transcript RunSession(const std::vector<std::string>& input, bool mask = true) {
  Transcript t;
  std::mutex m;
  std::condition_variable cv;
  int bestmoves = 0, gos = 0;
  std::size_t next = 0;
  const auto readLine = [&]() -> std::optional<std::string> {
    while (next < input.size() && input[next] == "<wait>") {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return bestmoves >= gos; });
      ++next;
    }
    if (next >= input.size()) return std::nullopt;
    const std::string& line = input[next++];
    if (line.rfind("go", 0) == 0) {
      std::lock_guard lock(m);
      ++gos;
    }
    return line;
  };
  const auto writeLine = [&](std::string_view line) {
    std::lock_guard lock(m);
    t.out.push_back(mask ? Masked(line) : std::string(line));
    if (line.rfind("bestmove", 0) == 0) ++bestmoves;
    cv.notify_all();
  };
  t.status = RunUci(readLine, writeLine);
  return t;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

struct Case {
  std::string_view name;
  std::vector<std::string> input;
  std::vector<std::string> output;
};

TEST(Uci, Transcripts) {
  const Case cases[] = {
      {"handshake",
       {"uci", "isready", "quit"},
       {"id name chess", "id author the chess developers",
        "option name Hash type spin default 16 min 1 max 4096",
        "option name Threads type spin default 1 min 1 max 64",
        "option name Level type spin default 0 min 0 max 10",
        "option name UCI_LimitStrength type check default false",
        // The range is the levels' measured Elo, weakest to strongest.
        "option name UCI_Elo type spin default " + std::to_string(LevelElo(MaxLevel)) + " min " +
            std::to_string(LevelElo(MinLevel)) + " max " + std::to_string(LevelElo(MaxLevel)),
        "option name Seed type spin default 0 min 0 max 2147483647",
        "option name DefaultOpponent type check default false", "uciok", "readyok"}},
      {"mate in one, depth 1",
       {"position fen 6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1", "go depth 1", "<wait>", "quit"},
       {"info depth 1 seldepth 1 score mate 1 nodes * nps * time * pv d1d8", "bestmove d1d8"}},
      {"moves after startpos",
       {"position startpos moves f2f3 e7e5 g2g4", "go depth 2", "<wait>"},
       {"info depth 1 seldepth 2 score mate 1 nodes * nps * time * pv d8h4",
        "info depth 2 seldepth 1 score mate 1 nodes * nps * time * pv d8h4", "bestmove d8h4"}},
      {"no legal move",
       {"position fen R5k1/5ppp/8/8/8/8/8/6K1 b - - 0 1", "go depth 3", "<wait>", "quit"},
       {"bestmove 0000"}},
      {"malformed commands",
       {"fly", "position", "position somewhere", "position startpos moves e2e5",
        "position fen 8/8/8/8/8/8/8/8 w - - 0 1", "position fen xyz",
        "setoption name Hash value lots", "setoption name Threads value 0",
        "setoption name Colour value blue", "setoption Hash",
        "setoption name UCI_LimitStrength value maybe", "go depth", "stop", "<wait>", "quit"},
       {"info string unknown command: fly", "info string position needs startpos or fen <fen>",
        "info string position needs startpos or fen <fen>, not somewhere",
        "info string illegal move e2e5 (the position is unchanged)",
        "info string illegal position: each side needs exactly one king",
        "info string bad FEN: expected 4 to 6 fields, got 1",
        "info string option Hash needs a number from 1 to 4096, not 'lots'",
        "info string option Threads needs a number from 1 to 64, not '0'",
        "info string no such option: Colour",
        "info string setoption needs: setoption name <name> [value <value>]",
        "info string option UCI_LimitStrength needs true or false, not 'maybe'",
        "info string go: depth needs a number"}},
      {"stop ends an infinite search with one bestmove",
       {"position startpos", "go infinite", "isready", "stop", "<wait>", "isready", "quit"},
       {}},
  };
  for (const Case& c : cases) {
    const Transcript t = RunSession(c.input);
    EXPECT_EQ(t.status, 0) << c.name;
    if (c.name == "stop ends an infinite search with one bestmove") {
      int bestmoves = 0, readies = 0;
      for (const std::string& l : t.out) {
        bestmoves += l.rfind("bestmove ", 0) == 0;
        readies += l == "readyok";
      }
      EXPECT_EQ(bestmoves, 1) << Joined(t.out);
      EXPECT_EQ(readies, 2) << Joined(t.out);
      continue;
    }
    if (c.name == "malformed commands") {
      // The go without a number still searches (without limits, until
      // stopped) and answers once.
      ASSERT_FALSE(t.out.empty());
      EXPECT_EQ(t.out.back().rfind("bestmove ", 0), 0u) << Joined(t.out);
      std::vector<std::string> problems;
      for (const std::string& l : t.out) {
        if (l.rfind("info string", 0) == 0) problems.push_back(l);
      }
      EXPECT_EQ(Joined(problems), Joined(c.output));
      continue;
    }
    EXPECT_EQ(Joined(t.out), Joined(c.output)) << c.name;
  }
}

// Every go answers once, with a legal move of the position, also when a new
// command arrives during the search; strength options change the search.
TEST(Uci, OneBestmovePerGo) {
  const Transcript t = RunSession(
      {"ucinewgame", "position startpos moves e2e4", "go nodes 20000",
       "position startpos moves d2d4", "go movetime 50", "go wtime 100 btime 100", "<wait>",
       "setoption name UCI_LimitStrength value true", "setoption name UCI_Elo value 600",
       "setoption name Seed value 3", "position startpos", "go depth 3", "<wait>",
       "setoption name Level value 4", "setoption name UCI_LimitStrength value false",
       "go nodes 1000", "<wait>", "quit"});
  int bestmoves = 0;
  for (const std::string& l : t.out) {
    if (l.rfind("bestmove ", 0) != 0) continue;
    ++bestmoves;
    EXPECT_NE(l, "bestmove 0000");
  }
  EXPECT_EQ(bestmoves, 5) << Joined(t.out);
}

// With DefaultOpponent the engine is `chess play`'s opponent without a level:
// the fixed 3-ply search's move, whatever go asks, and the levels again when
// it is switched off.
TEST(Uci, DefaultOpponentPlaysTheFixedSearch) {
  const struct {
    std::string position;
    std::string fen;
    std::vector<std::string> moves;
  } cases[] = {
      {"position startpos", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", {}},
      {"position startpos moves e2e4 e7e5 g1f3",
       "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
       {"e2e4", "e7e5", "g1f3"}},
      {"position fen r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
       "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
       {}},
      {"position fen 6k1/5ppp/8/8/8/8/5PPP/3R2K1 b - - 0 1 moves g8f8",
       "6k1/5ppp/8/8/8/8/5PPP/3R2K1 b - - 0 1",
       {"g8f8"}},
  };
  for (const auto& c : cases) {
    Expected<FenPosition> start = ParseFEN(c.fen);
    ASSERT_TRUE(start.ok()) << c.fen;
    Board b = start.Value.board.ScratchCopy();
    std::int64_t side = start.Value.SideToMove;
    for (const std::string& m : c.moves) {
      b.applyMove(b.ParseMove(m).Value);
      side = Opponent(side);
    }
    const Expected<std::string> expected = GetBestMove(b, side);
    ASSERT_TRUE(expected.ok()) << c.position;
    const Transcript t = RunSession({"setoption name DefaultOpponent value true", c.position,
                                     "go movetime 5000", "<wait>", "go depth 1", "<wait>", "quit"});
    EXPECT_EQ(Joined(t.out), Joined({"bestmove " + expected.Value, "bestmove " + expected.Value}))
        << c.position;
  }
  const Transcript off = RunSession(
      {"setoption name DefaultOpponent value true", "setoption name DefaultOpponent value false",
       "position fen 6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1", "go depth 1", "<wait>", "quit"});
  EXPECT_EQ(Joined(off.out),
            Joined({"info depth 1 seldepth 1 score mate 1 nodes * nps * time * pv d1d8",
                    "bestmove d1d8"}));
}

// The end of input finishes a bounded search and prints its answer.
TEST(Uci, EndOfInputLetsTheSearchFinish) {
  const Transcript t = RunSession({"position startpos", "go depth 4"});
  ASSERT_FALSE(t.out.empty());
  EXPECT_EQ(t.out.back().rfind("bestmove ", 0), 0u);
  EXPECT_EQ(t.status, 0);
}

}  // namespace
}  // namespace chess
