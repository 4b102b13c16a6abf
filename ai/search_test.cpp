// The levels' search: mates found, the lone king mated within the fifty-move
// rule, draws by repetition and by the fifty-move rule seen inside the search,
// a symmetric evaluation, and levels that replay the same game from a seed.
// Every limit here is a depth or a node count, never a time.
#include "ai/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

#include "ai/ai.h"
#include "ai/suite_positions.h"
#include "board/board.h"

namespace chess {
namespace {

FenPosition Fen(std::string_view fen) {
  Expected<FenPosition> pos = ParseFEN(fen);
  EXPECT_TRUE(pos.ok()) << fen;
  return pos.Value;
}

// Whether `side` to move on `b` is checkmated, by the rules engine.
bool Mated(const Board& b, std::int64_t side) {
  return !b.hasLegalMove(side) && b.isInCheck(side);
}

// Whether `side` mates in one on `b`.
bool MatesInOne(const Board& b, std::int64_t side) {
  for (const Move& m : b.generateLegalMoves(side)) {
    Board after = b.ScratchCopy();
    after.applyMove(m);
    if (Mated(after, Opponent(side))) return true;
  }
  return false;
}

// Constructed positions with a mate in two and none in one (stockfish agrees:
// mate 2 at depth 16), for both colours, from bare endings to a middlegame.
constexpr std::string_view mateInTwo[] = {
    "r6k/6pp/7N/8/8/1Q6/8/6K1 w - - 0 1",
    "7k/8/8/8/8/8/R7/1R4K1 w - - 0 1",
    "k7/8/2K5/8/8/8/8/7R w - - 0 1",
    "5k2/8/4K3/8/8/8/8/7R w - - 0 1",
    "4k3/8/4K3/8/8/8/8/3Q4 w - - 0 1",
    "7k/8/5K2/8/8/8/8/6R1 w - - 0 1",
    "3k4/8/2K5/8/8/8/8/R7 w - - 0 1",
    "6k1/8/6K1/8/8/8/8/5R2 w - - 0 1",
    "6k1/8/1q6/8/8/7n/6PP/R6K b - - 0 1",
    "1r4k1/r7/8/8/8/8/8/7K b - - 0 1",
    "r2qkb1r/pp2nppp/3p4/2pNN1B1/2BnP3/3P4/PPP2PPP/R2bK2R w KQkq - 1 1",
};

TEST(LevelSearch, FindsEveryMateInTwo) {
  for (std::string_view fen : mateInTwo) {
    const FenPosition pos = Fen(fen);
    ASSERT_FALSE(MatesInOne(pos.board, pos.SideToMove)) << fen;
    // The strongest level's move, and the score behind it at a fixed depth.
    const Expected<Move> move = LevelMove(pos, {}, MaxLevel, 1);
    ASSERT_TRUE(move.ok()) << fen;
    Board after = pos.board.ScratchCopy();
    after.applyMove(move.Value);
    const std::int64_t them = Opponent(pos.SideToMove);
    const std::vector<Move> replies = after.generateLegalMoves(them);
    ASSERT_FALSE(replies.empty()) << fen << ": " << MoveToAlgebraic(move.Value) << " mates at once";
    for (const Move& r : replies) {
      Board next = after.ScratchCopy();
      next.applyMove(r);
      EXPECT_TRUE(MatesInOne(next, pos.SideToMove))
          << fen << ": " << MoveToAlgebraic(move.Value) << " " << MoveToAlgebraic(r);
    }
    // One thread, and four sharing the table.
    for (int threads : {1, 4}) {
      Engine engine;
      engine.SetThreads(threads);
      SearchLimits limits;
      limits.Depth = 5;
      int mateIn = 0;
      ASSERT_TRUE(
          engine.Go(pos, {}, limits, nullptr, [&](const SearchInfo& i) { mateIn = i.MateIn; })
              .ok());
      EXPECT_EQ(mateIn, 2) << fen << " with threads: " << threads;
    }
  }
}

// With helper threads the move played may come from a helper that went
// deeper than the first thread: it is still the last report's first move,
// and the reported depth never falls.
TEST(LevelSearch, HelpersMovePlayedIsTheLastReported) {
  for (std::string_view fen : {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
                               "r1bq2rk/pp3pbp/2p1p1pB/3P3P/2PN4/8/PPP2PP1/2KR3R w - - 0 1"}) {
    Engine engine;
    engine.SetThreads(4);
    SearchLimits limits;
    limits.MoveTimeMs = 80;
    std::vector<SearchInfo> reports;
    const Expected<Move> m =
        engine.Go(Fen(fen), {}, limits, nullptr, [&](const SearchInfo& i) { reports.push_back(i); });
    ASSERT_TRUE(m.ok()) << fen;
    ASSERT_FALSE(reports.empty()) << fen;
    ASSERT_FALSE(reports.back().Pv.empty()) << fen;
    EXPECT_EQ(MoveToAlgebraic(reports.back().Pv[0]), MoveToAlgebraic(m.Value)) << fen;
    for (std::size_t i = 1; i < reports.size(); ++i) {
      EXPECT_GE(reports[i].Depth, reports[i - 1].Depth) << fen;
    }
  }
}

TEST(LevelSearch, MateInOneAndTheMatedSide) {
  Engine engine;
  SearchLimits limits;
  limits.Depth = 4;
  SearchInfo last;
  const auto keep = [&](const SearchInfo& i) { last = i; };
  const Expected<Move> mate =
      engine.Go(Fen("6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1"), {}, limits, nullptr, keep);
  ASSERT_TRUE(mate.ok());
  EXPECT_EQ(MoveToAlgebraic(mate.Value), "d1d8");
  EXPECT_EQ(last.MateIn, 1);
  // Black to move, mated next move whatever it does.
  engine.Go(Fen("k7/8/1K6/8/8/8/8/7R b - - 0 1"), {}, limits, nullptr, keep);
  EXPECT_EQ(last.MateIn, -1);
  // No move at all: mate and stalemate.
  for (std::string_view fen :
       {"R5k1/5ppp/8/8/8/8/8/6K1 b - - 0 1", "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"}) {
    const Expected<Move> none = engine.Go(Fen(fen), {}, limits, nullptr, nullptr);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.Err->Message, "no legal moves");
  }
}

// A random legal position of the king and `piece` of one side against the
// lone king, the strong side to move and not already giving check.
FenPosition RandomEnding(std::mt19937_64& rng, char piece) {
  while (true) {
    std::string cells(64, '.');
    const int wk = static_cast<int>(rng() % 64), bk = static_cast<int>(rng() % 64),
              p = static_cast<int>(rng() % 64);
    if (wk == bk || wk == p || bk == p) continue;
    cells[static_cast<std::size_t>(wk)] = 'K';
    cells[static_cast<std::size_t>(bk)] = 'k';
    cells[static_cast<std::size_t>(p)] = piece;
    std::string fen;
    for (int r = 0; r < 8; ++r) {
      int empty = 0;
      for (int c = 0; c < 8; ++c) {
        const char ch = cells[static_cast<std::size_t>(r * 8 + c)];
        if (ch == '.') {
          ++empty;
          continue;
        }
        if (empty) fen += std::to_string(empty);
        empty = 0;
        fen += ch;
      }
      if (empty) fen += std::to_string(empty);
      if (r < 7) fen += '/';
    }
    fen += " w - - 0 1";
    const Expected<FenPosition> pos = ParseFEN(fen);
    if (!pos.ok() || CheckPosition(pos.Value) || pos.Value.board.isInCheck(Black)) continue;
    if (!pos.Value.board.hasLegalMove(White)) continue;
    return pos.Value;
  }
}

// The strong side searches a modest number of nodes a move, the lone king
// defends with the same search; mate must come before the fifty-move rule.
TEST(LevelSearch, MatesTheLoneKingWithQueenOrRook) {
  std::mt19937_64 rng(20261221);
  for (char piece : {'Q', 'R'}) {
    for (int game = 0; game < 3; ++game) {
      const FenPosition start = RandomEnding(rng, piece);
      Engine engine;
      std::vector<Move> played;
      Board b = start.board.ScratchCopy();
      std::int64_t side = White;
      bool mated = false;
      for (int ply = 0; ply < 100 && !mated; ++ply) {
        SearchLimits limits;
        limits.Nodes = side == White ? 40000 : 4000;
        const Expected<Move> m = engine.Go(start, played, limits, nullptr, nullptr);
        ASSERT_TRUE(m.ok()) << ToFEN(start.board, White) << " after " << played.size();
        ASSERT_TRUE(b.isLegalMove(m.Value, side));
        b.applyMove(m.Value);
        played.push_back(m.Value);
        side = Opponent(side);
        mated = Mated(b, Black);
      }
      EXPECT_TRUE(mated) << piece << " from " << ToFEN(start.board, White);
    }
  }
}

// White is a queen down; Kh1 repeats a position of the game, so its score
// is a draw, and the search prefers it to any other move.
TEST(LevelSearch, TakesARepetitionWhenLosing) {
  const FenPosition start = Fen("k7/8/8/8/8/8/q7/6K1 w - - 0 1");
  std::vector<Move> played;
  for (std::string_view t : {"g1h1", "a8b8", "h1g1", "b8a8"})
    played.push_back(Board{}.ParseMove(t).Value);
  Engine engine;
  SearchLimits limits;
  limits.Depth = 6;
  SearchInfo last;
  const Expected<Move> m =
      engine.Go(start, played, limits, nullptr, [&](const SearchInfo& i) { last = i; });
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(MoveToAlgebraic(m.Value), "g1h1");
  EXPECT_EQ(last.ScoreCp, 0);
  EXPECT_EQ(last.MateIn, 0);
  // Without that history the same move is just a loss.
  engine.Clear();
  engine.Go(start, {}, limits, nullptr, [&](const SearchInfo& i) { last = i; });
  EXPECT_LT(last.ScoreCp, -500);
}

// The repetition scan over a path of keys (the search passes only the keys
// after its last null move, so a pass never makes a repetition).
TEST(LevelSearch, RepetitionScan) {
  using engine::repeats;
  const std::vector<std::uint64_t> path = {7, 1, 2, 3, 4};  // then the position itself
  const struct {
    std::size_t from;
    std::uint64_t key;
    int reversible;
    bool repeated;
  } cases[] = {
      {0, 3, 10, true},   // two plies back
      {0, 1, 10, true},   // four plies back
      {0, 7, 10, false},  // five plies back: the other side was to move
      {0, 4, 10, false},  // one ply back
      {0, 1, 3, false},   // before the last capture or pawn move
      {2, 1, 10, false},  // before the last null move
      {2, 3, 10, true},   // after it
      {0, 9, 10, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repeats(std::span(path).subspan(c.from), c.key, c.reversible), c.repeated)
        << c.from << " " << c.key << " " << c.reversible;
  }
}

TEST(LevelSearch, FiftyMoveRuleInsideTheSearch) {
  // A rook up, but the clock has run 99 plies: only a capture, a pawn move or
  // a mate could still matter, and none is there.
  Engine engine;
  SearchLimits limits;
  limits.Depth = 5;
  SearchInfo last;
  engine.Go(Fen("8/8/3k4/8/8/8/8/R3K3 w - - 99 120"), {}, limits, nullptr,
            [&](const SearchInfo& i) { last = i; });
  EXPECT_EQ(last.ScoreCp, 0);
  engine.Go(Fen("8/8/3k4/8/8/8/8/R3K3 w - - 0 120"), {}, limits, nullptr,
            [&](const SearchInfo& i) { last = i; });
  EXPECT_GT(last.ScoreCp, 300);
}

// A clock with nothing left, or nearly nothing, or a move time of 1 ms, still
// gets a legal move back (how soon is the clock's business, not this test's).
TEST(LevelSearch, AnyClockGetsALegalMove) {
  const FenPosition pos =
      Fen("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1");
  const std::vector<Move> legal = pos.board.generateLegalMoves(White);
  for (int threads : {1, 4}) {
    Engine engine;
    engine.SetThreads(threads);
    for (const auto& [left, moveTime, movesToGo] :
         {std::tuple{0, 0, 0}, {1, 0, 0}, {25, 0, 1}, {-1, 1, 0}, {500, 0, 40}}) {
      SearchLimits limits;
      limits.TimeLeftMs = left;
      limits.MoveTimeMs = moveTime;
      limits.MovesToGo = movesToGo;
      const Expected<Move> m = engine.Go(pos, {}, limits, nullptr, nullptr);
      ASSERT_TRUE(m.ok()) << left << " " << moveTime << " threads " << threads;
      EXPECT_NE(std::find(legal.begin(), legal.end(), m.Value), legal.end())
          << left << " " << moveTime << " threads " << threads;
    }
  }
}

TEST(LevelEvaluation, MirroredPositionsScoreTheSameForTheSideToMove) {
  constexpr std::string_view fens[] = {
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
      "r1bq2rk/pp3pbp/2p1p1pB/3P3P/2PN4/8/PPP2PP1/2KR3R w - - 0 1",
      "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
      "8/5k2/8/8/8/8/1Q6/4K3 w - - 0 1",
  };
  std::vector<std::string_view> all(std::begin(fens), std::end(fens));
  for (const suite::SuitePosition& sp : suite::positions) all.push_back(sp.fen);
  for (std::string_view fen : all) {
    const FenPosition pos = Fen(fen);
    Board mirrored;
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 8; ++c) {
        Square sq = pos.board.Grid[7 - r][c];
        if (sq.Piece != Empty) sq.Color = Opponent(sq.Color);
        mirrored.Grid[r][c] = sq;
      }
    }
    const engine::Pos a = engine::fromBoard(pos.board, pos.SideToMove, 0);
    const engine::Pos b = engine::fromBoard(mirrored, Opponent(pos.SideToMove), 0);
    EXPECT_EQ(engine::evaluatePosition(a), engine::evaluatePosition(b)) << fen;
  }
  // Kings alone, or with one minor piece, cannot mate.
  EXPECT_EQ(engine::evaluatePosition(
                engine::fromBoard(Fen("8/8/3k4/8/8/2N5/8/4K3 w - - 0 1").board, White, 0)),
            0);
}

// The tuner fits weights times counts: those must add up to the very score
// the search gets, wherever no endgame rule decides it (K+Q against K does).
TEST(LevelEvaluation, WeightsTimesCountsAreTheEvaluation) {
  const std::vector<std::pair<int, int>> weights = engine::evalWeights();
  int traced = 0;
  for (const suite::SuitePosition& sp : suite::positions) {
    const FenPosition pos = Fen(sp.fen);
    const engine::Pos p = engine::fromBoard(pos.board, pos.SideToMove, 0);
    engine::EvalTrace trace;
    if (!engine::evalTrace(p, trace)) {
      EXPECT_EQ(sp.name, "queen-mates");
      continue;
    }
    ASSERT_EQ(trace.counts.size(), weights.size());
    int mg = trace.fixedMg, eg = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
      mg += trace.counts[i] * weights[i].first;
      eg += trace.counts[i] * weights[i].second;
    }
    const int white = (mg * trace.phase + eg * (24 - trace.phase)) / 24;
    EXPECT_EQ(engine::evaluatePosition(p), p.side == engine::WhiteSide ? white : -white) << sp.fen;
    ++traced;
  }
  EXPECT_GT(traced, 0);
}

// The static exchange: the material the side to move ends with after the
// best recaptures on the square, x-rays through pieces that have taken
// included.
TEST(LevelEvaluation, StaticExchange) {
  const std::tuple<std::string_view, std::string_view, int> cases[] = {
      {"4k3/8/8/3p4/4P3/8/8/4K3 w - - 0 1", "e4d5", 100},
      {"4k3/8/2p5/3n4/4P3/8/8/4K3 w - - 0 1", "e4d5", 220},
      {"4k3/8/2p5/3p4/8/8/8/3RK3 w - - 0 1", "d1d5", -400},
      {"4k3/8/2p5/3r4/8/8/8/3QK3 w - - 0 1", "d1d5", -400},
      {"4k3/8/2p5/3n4/8/4N3/8/4K3 w - - 0 1", "e3d5", 0},
      {"3rk3/3r4/8/3p4/8/8/3R4/3RK3 w - - 0 1", "d2d5", -400},
      {"3rk3/8/8/3p4/8/8/3R4/3RK3 w - - 0 1", "d2d5", 100},
      {"4k3/8/8/3p4/8/8/3Q4/3RK3 w - - 0 1", "d2d5", 100},
  };
  for (const auto& [fen, move, gain] : cases) {
    const FenPosition pos = Fen(fen);
    const engine::Pos p = engine::fromBoard(pos.board, pos.SideToMove, 0);
    const Expected<Move> m = pos.board.ParseMove(move);
    ASSERT_TRUE(m.ok()) << fen;
    EXPECT_EQ(engine::staticExchange(p, engine::fromMove(m.Value)), gain) << fen << " " << move;
  }
}

// Plays `plies` moves of `level` against itself from the start.
std::vector<std::string> SelfPlay(int level, std::uint64_t seed, int plies) {
  const FenPosition start = Fen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  std::vector<Move> played;
  std::vector<std::string> texts;
  for (int i = 0; i < plies; ++i) {
    const Expected<Move> m = LevelMove(start, played, level, seed);
    if (!m.ok()) break;
    played.push_back(m.Value);
    texts.push_back(MoveToAlgebraic(m.Value));
  }
  return texts;
}

// Levels bounded by depth or nodes replay the same game from the same seed;
// the weak levels' mistakes change with it.
TEST(Levels, ReproducibleFromTheSeed) {
  for (int level = MinLevel; level <= 7; ++level) {
    EXPECT_EQ(SelfPlay(level, 7, 12), SelfPlay(level, 7, 12)) << "level " << level;
  }
  std::set<std::vector<std::string>> games;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) games.insert(SelfPlay(MinLevel, seed, 12));
  EXPECT_GT(games.size(), 1u);
}

TEST(Levels, RangeDescriptionsAndElo) {
  for (int level = MinLevel; level <= MaxLevel; ++level) {
    EXPECT_FALSE(LevelDescription(level).empty()) << level;
    EXPECT_EQ(LevelForElo(LevelElo(level)), level);
    if (level > MinLevel) {
      EXPECT_GT(LevelElo(level), LevelElo(level - 1));
    }
  }
  EXPECT_EQ(LevelDescription(MinLevel - 1), "");
  EXPECT_EQ(LevelDescription(MaxLevel + 1), "");
  const FenPosition start = Fen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  for (int level : {MinLevel - 1, MaxLevel + 1}) {
    const Expected<Move> m = LevelMove(start, {}, level, 0);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.Err->Message, "level must be 1..10");
  }
  // An illegal move in the game is refused, not searched.
  const Expected<Move> bad =
      LevelMove(start, std::vector<Move>{Board{}.ParseMove("e2e5").Value}, 5, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.Err->Message, "illegal move in the game: e2e5");
}

// The weak levels' mistakes stay a player's: with their queen attacked by a
// lesser unit, or a queen of the opponent's to take for nothing, no level and
// no seed gives the queen away or leaves it en prise. A full-strength search
// judges the move: it may cost at most a few pawns against the best.
TEST(Levels, MistakesNeverGiveTheQueenAway) {
  const std::string_view positions[] = {
      // Black's queen on d4 attacked by the pawn on c3.
      "rnb1kbnr/pppp1ppp/8/4p3/3q4/2P5/PP1PPPPP/RNBQKBNR b KQkq - 0 3",
      // White's queen on h5 attacked by the knight on f6.
      "r1bqkb1r/pppp1ppp/2n2n2/4p2Q/4P3/8/PPPP1PPP/RNB1KBNR w KQkq - 4 4",
      // White's queen on d5 attacked by the pawn on e6; Black's on a5 hangs to the knight.
      "rnb1kbnr/pp3ppp/4p3/q2Q4/8/1N6/PPP2PPP/R1B1KBNR w KQkq - 0 7",
  };
  const auto judged = [](const FenPosition& start, std::span<const Move> played) {
    Engine judge(1);
    int score = 0;
    const Expected<Move> m = judge.Go(start, played, SearchLimits{.Depth = 5}, nullptr,
                                      [&](const SearchInfo& info) { score = info.ScoreCp; });
    EXPECT_TRUE(m.ok());
    return score;
  };
  for (std::string_view fen : positions) {
    const FenPosition start = Fen(fen);
    const int best = judged(start, {});
    // The levels with deliberate mistakes: the node-bound ones have none.
    for (int level = MinLevel; level <= 6; ++level) {
      for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        const Expected<Move> m = LevelMove(start, {}, level, seed);
        ASSERT_TRUE(m.ok());
        const Move played[] = {m.Value};
        const int after = -judged(start, played);
        EXPECT_GE(after, best - 400)
            << fen << " level " << level << " seed " << seed << ": " << MoveToAlgebraic(m.Value);
      }
    }
  }
}

TEST(Levels, RefuseImpossiblePositions) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"8/8/8/8/8/8/8/4K3 w - - 0 1", "each side needs exactly one king"},
      {"4k3/8/8/8/8/8/8/4KK2 w - - 0 1", "each side needs exactly one king"},
      {"4k2P/8/8/8/8/8/8/4K3 w - - 0 1", "a pawn stands on the first or last rank"},
      {"4k3/8/8/8/8/8/8/4K2r w - - 0 1", ""},
      {"4k2R/8/8/8/8/8/8/4K3 w - - 0 1", "the side not to move is in check"},
      {"QQQQkQQQ/QQQQQQQQ/Q7/8/8/8/8/4K3 w - - 0 1", "a side has more than 16 pieces or 8 pawns"},
  };
  for (const auto& [fen, message] : cases) {
    const std::optional<Error> err = CheckPosition(Fen(fen));
    EXPECT_EQ(err ? err->Message : "", message) << fen;
  }
}

}  // namespace
}  // namespace chess
