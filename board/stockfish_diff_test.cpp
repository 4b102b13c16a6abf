// The rules engine against Stockfish: random legal games from a set of start
// positions, and at every position reached our legal moves compared with the
// moves Stockfish lists for `go perft 1`; at some positions deeper perft
// counts, move by move. Stockfish is the Debian package (/usr/games/stockfish);
// without it the tests skip themselves.
//
// CHESS_DIFF_GAMES=N plays N games instead of the default (for a longer run).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "board/board.h"
#include "testkit/testkit.h"

namespace chess {
namespace {


// One Stockfish process spoken to over pipes, run by the test kit (which
// ends it by its pid if it does not quit). Not for concurrent use.
class Stockfish {
 public:
  // Starts the engine; an empty pointer when it cannot be started.
  static std::unique_ptr<Stockfish> Start(const std::string& path) {
    auto engine = std::unique_ptr<Stockfish>(new Stockfish(path));
    if (!engine->child_.Running()) return nullptr;
    return engine;
  }

  ~Stockfish() {
    child_.Write("quit\n");
    child_.CloseInput();
    child_.Reap(testkit::Patience);
  }

  // `go perft depth` on `fen`: the count under each root move (depth 1 lists
  // each legal move with 1) and the total. Empty when the engine has gone or
  // stopped answering.
  struct Counts {
    std::map<std::string, std::int64_t> PerMove;
    std::int64_t Total = -1;
  };
  std::optional<Counts> Perft(const std::string& fen, int depth) {
    child_.Write("position fen " + fen + "\ngo perft " + std::to_string(depth) + "\n");
    Counts d;
    // Its answer has empty lines, which ReadLine gives as it gives a line
    // that did not come: a bound on the time, and on its having exited, ends
    // the wait instead.
    const auto deadline = testkit::Clock::now() + std::chrono::seconds(120);
    while (testkit::Clock::now() < deadline) {
      const std::string line = child_.ReadLine(testkit::Patience);
      const std::string_view text = TrimSpace(line);
      if (text.empty() && child_.Reap(testkit::milliseconds(0))) break;
      constexpr std::string_view totalLabel = "Nodes searched: ";
      if (text.starts_with(totalLabel)) {
        d.Total = std::stoll(std::string(text.substr(totalLabel.size())));
        break;
      }
      // "e2e4: 1"; the banner and empty lines have no ": ".
      const std::size_t colon = text.find(": ");
      if (colon != std::string_view::npos && colon >= 4 && colon <= 5) {
        d.PerMove[std::string(text.substr(0, colon))] =
            std::stoll(std::string(text.substr(colon + 2)));
      }
    }
    if (d.Total < 0) return std::nullopt;
    return d;
  }

 private:
  explicit Stockfish(const std::string& path) : child_({path}) {}
  testkit::Child child_;
};

// Our `go perft depth`: each legal move's text with the leaf count under it.
Stockfish::Counts OurDivide(const Board& b, std::int64_t side, int depth) {
  Stockfish::Counts d;
  d.Total = 0;
  for (const DivideLine& line : Divide(b, side, depth)) {
    d.PerMove[MoveToAlgebraic(line.Move)] = line.Nodes;
    d.Total += line.Nodes;
  }
  return d;
}

// A divide as text, one "move: count" per line in move order, then the total:
// two of them compare as one value and a failure shows the whole difference.
std::string Render(const Stockfish::Counts& d) {
  std::string s;
  for (const auto& [move, n] : d.PerMove) s += move + ": " + std::to_string(n) + "\n";
  return s + "total " + std::to_string(d.Total) + "\n";
}

class StockfishDiff : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test kit ignores SIGPIPE: a dead engine fails the test, not kills it.
    if (const std::optional<std::string> path = testkit::FindProgram("stockfish")) {
      engine_ = Stockfish::Start(*path);
    }
  }
  static void TearDownTestSuite() { engine_.reset(); }

  void SetUp() override {
    if (engine_ == nullptr) {
      GTEST_SKIP() << "stockfish is not installed (Debian package stockfish, or on PATH); "
                      "the differential check of the move generator did not run";
    }
  }

  // Compares the divides at `depth`; returns false (after recording the
  // failure) when they differ.
  static bool Compare(const Board& b, std::int64_t side, const std::string& fen, int depth) {
    const std::optional<Stockfish::Counts> theirs = engine_->Perft(fen, depth);
    EXPECT_TRUE(theirs.has_value()) << "stockfish stopped answering at " << fen;
    if (!theirs) return false;
    const std::string ours = Render(OurDivide(b, side, depth));
    EXPECT_EQ(ours, Render(*theirs)) << "perft " << depth << " of " << fen;
    return ours == Render(*theirs);
  }

  static std::unique_ptr<Stockfish> engine_;
};

std::unique_ptr<Stockfish> StockfishDiff::engine_;

// Start positions for the random games: the opening, the usual perft positions
// (castling, en passant, promotions, pins and checks), and endings where random
// play often runs into stalemate or mate.
constexpr std::string_view startFens[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
    "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
    "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10",
    "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3",
    "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1",
    "4k3/pppppppp/8/8/8/8/PPPPPPPP/4K3 w - - 0 1",
    "8/PPP4k/8/8/8/8/4Kppp/8 w - - 0 1",
    "8/8/8/4k3/8/8/8/3QK3 w - - 0 1",
    "8/8/8/3k4/8/8/8/R3K2R w KQ - 0 1",
    "7k/8/5K2/6Q1/8/8/8/8 w - - 0 1",
    "k7/8/1P6/2K5/8/8/8/8 w - - 0 1",
};

// Positions where the rules are easy to get wrong: en passant out of a pin or
// into a discovered check, castling past attacked squares or with a rook
// attacked, promotions with capture and check.
constexpr std::string_view trickyFens[] = {
    "8/8/8/K2pP2r/8/8/8/7k w - d6 0 1",       "8/8/8/KPp4r/8/8/8/7k w - c6 0 1",
    "8/2k5/8/3pP3/8/8/8/4K2B w - d6 0 1",     "4k3/8/8/8/3pP3/8/8/R3K3 b Q e3 0 1",
    "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1",   "r3k2r/8/8/8/2b5/8/8/R3K2R w KQkq - 0 1",
    "r3k2r/8/8/8/8/8/6p1/R3K2R w KQkq - 0 1", "1r2k2r/8/8/8/8/8/8/R3K2R w KQk - 0 1",
    "r3k2r/1P6/8/8/8/8/8/4K3 w kq - 0 1",     "n1n5/PPPk4/8/8/8/8/4Kppp/5N1N b - - 0 1",
    "8/8/1k6/2b5/2pP4/8/5K2/8 b - d3 0 1",    "8/5bk1/8/2Pp4/8/1K6/8/8 w - d6 0 1",
};

TEST_F(StockfishDiff, TrickyPositionsDivideAlike) {
  for (const std::string_view fen : trickyFens) {
    const Expected<FenPosition> pos = ParseFEN(fen);
    ASSERT_TRUE(pos.ok()) << fen;
    Compare(pos.Value.board, pos.Value.SideToMove, std::string(fen), 4);
  }
}

TEST_F(StockfishDiff, RandomGamesMatchEveryPosition) {
  int games = 140;
  if (const char* n = std::getenv("CHESS_DIFF_GAMES")) games = std::max(1, std::atoi(n));
  constexpr int maxPlies = 160;
  constexpr int deepEvery = 25;  // every so many positions, a perft 3 divide as well

  struct Seen {
    int positions = 0, deep = 0, castling = 0, enPassant = 0, promotion = 0, check = 0, mate = 0,
        stalemate = 0;
  } seen;
  std::mt19937_64 rng(20240611);
  int failures = 0;

  for (int game = 0; game < games && failures < 5; ++game) {
    const std::string_view start = startFens[static_cast<std::size_t>(game) % std::size(startFens)];
    const Expected<FenPosition> pos = ParseFEN(start);
    ASSERT_TRUE(pos.ok()) << start;
    Board b = pos.Value.board;
    std::int64_t side = pos.Value.SideToMove;
    std::int64_t fullMove = 1;

    for (int ply = 0; ply <= maxPlies && failures < 5; ++ply) {
      const std::string fen = ToFEN(b, side, fullMove);
      const Expected<FenPosition> back = ParseFEN(fen);
      ASSERT_TRUE(back.ok()) << fen;
      ASSERT_TRUE(back.Value.board.Grid == b.Grid && back.Value.board.Castling == b.Castling &&
                  back.Value.board.EnPassantTarget == b.EnPassantTarget &&
                  back.Value.SideToMove == side)
          << "the FEN writer lost something: " << fen;
      const std::vector<Move> legal = b.generateLegalMoves(side);
      ++seen.positions;
      const bool inCheck = b.isInCheck(side);
      seen.check += inCheck;
      if (!Compare(b, side, fen, 1)) ++failures;
      if (seen.positions % deepEvery == 0) {
        ++seen.deep;
        if (!Compare(b, side, fen, 3)) ++failures;
      }
      if (legal.empty()) {
        (inCheck ? seen.mate : seen.stalemate) += 1;
        break;
      }
      for (const Move& m : legal) {
        const Square piece = b.Grid[m.From.Row][m.From.Col];
        seen.castling += piece.Piece == King && MathAbs(m.To.Col - m.From.Col) == 2;
        seen.enPassant += piece.Piece == Pawn && m.From.Col != m.To.Col &&
                          b.Grid[m.To.Row][m.To.Col].Piece == Empty;
        seen.promotion += m.Promotion != 0;
      }
      b.applyMove(legal[rng() % legal.size()]);
      if (side == Black) ++fullMove;
      side = Opponent(side);
    }
  }

  // The games must have reached every kind of move and ending, or the
  // comparison proves less than it claims.
  const std::string summary =
      std::to_string(seen.positions) + " positions compared with stockfish (perft 1), " +
      std::to_string(seen.deep) +
      " of them also at perft 3; legal moves seen: " + std::to_string(seen.castling) +
      " castling, " + std::to_string(seen.enPassant) + " en passant, " +
      std::to_string(seen.promotion) + " promotion; positions: " + std::to_string(seen.check) +
      " in check, " + std::to_string(seen.mate) + " mates, " + std::to_string(seen.stalemate) +
      " stalemates";
  std::printf("[ stockfish] %s\n", summary.c_str());
  std::fflush(stdout);
  RecordProperty("positions", seen.positions);
  EXPECT_GT(seen.castling, 0) << summary;
  EXPECT_GT(seen.enPassant, 0) << summary;
  EXPECT_GT(seen.promotion, 0) << summary;
  EXPECT_GT(seen.check, 0) << summary;
  EXPECT_GT(seen.mate, 0) << summary;
  EXPECT_GT(seen.stalemate, 0) << summary;
}

}  // namespace
}  // namespace chess
