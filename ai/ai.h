// The computer opponent. The default one: static evaluation by material and
// piece-square tables and a fixed-depth alpha-beta search (GetBestMove), scores
// from White's point of view, a pawn worth 100, no state between calls; any
// number of its searches may run at once on different boards. The levels
// (LevelMove) and the UCI engine (Engine) use a search of their own, on a
// bitboard position private to this folder (position.h, search.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board/board.h"

namespace chess {

// Material value by piece code (Empty..King).
extern const std::array<std::int64_t, 7> pieceValues;

// Piece-square tables, [row][column] in board coordinates, written from White's
// side; Black's pieces read them mirrored top to bottom.
using PieceSquareTable = std::array<std::array<std::int64_t, 8>, 8>;
extern const PieceSquareTable pawnTable;
extern const PieceSquareTable knightTable;
extern const PieceSquareTable bishopTable;
extern const PieceSquareTable rookTable;
extern const PieceSquareTable queenTable;
extern const PieceSquareTable kingTable;

// Total plies searched by GetBestMove.
inline constexpr std::int64_t aiDepth = 3;

// The static score of the board's grid (nothing else is read).
std::int64_t evaluate(const Board& b);

// The alpha-beta score of `b` with `color` to move and `depth` plies to go.
// Mates score 100000 + depth (Black mated) or -100000 - depth (White mated),
// stalemate 0. Fail-soft. `b` is never changed.
std::int64_t minimax(const Board& b, std::int64_t depth, std::int64_t alpha, std::int64_t beta,
                     std::int64_t color);

// The computer's move for `color` as move text (e7e5, a7a8q), or the error
// "no legal moves". `b` is never changed.
Expected<std::string> GetBestMove(const Board& b, std::int64_t color);

// The levels of the computer opponent, weakest first. The default opponent of
// `chess play` is GetBestMove above, which is none of them. Each level is a
// search budget (depth, nodes, and a time cap that only an overloaded machine
// reaches) and, below the strongest, a deliberate weakness: scores blurred by
// seeded noise and, now and then, a move chosen at random among those within a
// bounded loss of the best.
inline constexpr int MinLevel = 1;
inline constexpr int MaxLevel = 10;

// The computer's move at `level` (MinLevel..MaxLevel) for the side to move
// after `played` (legal moves, oldest first) from `start`; `seed` makes a
// level's deliberate mistakes reproducible: the same arguments give the same
// move (unless the machine is so loaded that the level's time cap cuts the
// search short). Repetitions of positions since the start count as draws.
// Fails with "no legal moves", or with a message for a level out of range.
Expected<Move> LevelMove(const FenPosition& start, std::span<const Move> played, int level,
                         std::uint64_t seed);

// One line describing `level`: its approximate Elo and its limits, such as
// "about 1500 Elo: depth 4, small random errors". Empty for a level out of range.
std::string LevelDescription(int level);

// The approximate Elo of each level on Stockfish's UCI_Elo scale (as
// measured by the match runner), and the level nearest to an Elo.
int LevelElo(int level);
int LevelForElo(int elo);

// Why the levels cannot search `pos`, or nothing: each side needs exactly one
// king, at most 16 pieces and 8 pawns, no pawn on the first or last rank, and
// the side not to move must not be in check.
std::optional<Error> CheckPosition(const FenPosition& pos);

// What one Engine::Go may spend. Zero (or -1 for the clock) means no limit of
// that kind; with no limit at all the search runs until stopped.
struct SearchLimits {
  int Depth = 0;
  std::int64_t Nodes = 0;
  std::int64_t MoveTimeMs = 0;
  std::int64_t TimeLeftMs = -1;  // the clock of the side to move
  std::int64_t IncrementMs = 0;
  int MovesToGo = 0;
  bool Infinite = false;  // ignore the limits above; search until stopped
  int Level = 0;          // 0: full strength; else also that level's limits and weakness
  std::uint64_t Seed = 0;
};

// One finished iteration of a search, for a front end to show. MateIn is
// nonzero when the score is a mate: +n when the side to move mates in n moves,
// -n when it is mated in n; ScoreCp is then meaningless.
struct SearchInfo {
  int Depth = 0;
  int SelDepth = 0;
  int ScoreCp = 0;
  int MateIn = 0;
  std::int64_t Nodes = 0;
  std::int64_t TimeMs = 0;
  std::vector<Move> Pv;
};

// The most search threads an Engine runs at once.
inline constexpr int MaxThreads = 64;

// A searching engine with a transposition table that persists between
// searches (Clear forgets it). Not for concurrent use: one Go at a time;
// `stop` may be set from another thread to end a Go early.
class Engine {
 public:
  explicit Engine(int hashMegabytes = 16);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Resizes (and clears) the table: 1..4096 MB.
  void SetHash(int megabytes);
  // Threads for a search at full strength without a node limit (1..MaxThreads,
  // 1 by default); a level or a node limit is always searched by one, so that
  // its games are the same from one run to the next.
  void SetThreads(int threads);
  void Clear();

  // The best move for the side to move after `played` from `start`, calling
  // `onInfo` after each iteration on the calling thread. A position without
  // legal moves fails with "no legal moves"; a move is returned however soon
  // `stop` is set.
  Expected<Move> Go(const FenPosition& start, std::span<const Move> played,
                    const SearchLimits& limits, const std::atomic<bool>* stop,
                    const std::function<void(const SearchInfo&)>& onInfo);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Leaf positions after `depth` plies counted by the levels' own move
// generator (which must agree with Perft), for tests and benchmarks.
std::uint64_t FastPerft(const FenPosition& pos, int depth);

// Positions visited by the searches of this thread since it started: every board
// minimax was called on. For benchmarks.
std::int64_t SearchNodeCount();

}  // namespace chess
