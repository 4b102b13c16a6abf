// The levels' search, private to ai/: evaluation, the transposition table and
// the iterative-deepening alpha-beta search over Pos. ai.h's Engine and
// LevelMove are the only callers.
//
// A search runs on the calling thread (with SearchParams::threads - 1 helper
// threads beside it for its duration); it reads `stop` (set by another
// thread) and calls `onIteration` on its own thread. One TransTable serves one
// search at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "ai/position.h"

namespace chess::engine {

inline constexpr int MateScore = 32000;
inline constexpr int MaxPly = 100;
// Scores beyond this are mates (in at most MaxPly plies).
inline constexpr int MateBound = MateScore - MaxPly;
inline constexpr int Infinity = 32500;

// The static score from the side to move's point of view, in centipawns.
int evaluatePosition(const Pos& p);
// No side can mate: kings alone, or one minor piece beside them.
bool insufficientMaterial(const Pos& p);
// The evaluation as weights times counts, for the tuner (tools/tune). Each
// weight has a middlegame and an endgame value; the groups name them in the
// order of evalWeights() (`rows` > 0: an array cut into that many rows; 0: a
// single value).
struct EvalWeightGroup {
  const char* name;
  int offset;
  int count;
  int rows;
};
std::vector<EvalWeightGroup> evalWeightGroups();
std::vector<std::pair<int, int>> evalWeights();
// The evaluation of `p` is, from White's side, ((sum of counts[i] * mg[i]) +
// fixedMg) * phase / 24 + (sum of counts[i] * eg[i]) * (24 - phase) / 24,
// counts being White's uses of a weight minus Black's. False (and nothing
// filled in) where an endgame rule, not the weights, decides the score.
struct EvalTrace {
  std::vector<int> counts;
  int phase = 0;
  int fixedMg = 0;
};
bool evalTrace(const Pos& p, EvalTrace& out);
// Whether `key` is among `path` (the keys of the positions before this one,
// oldest first) an even number of plies back, within the last
// `reversiblePlies` plies: a repetition.
bool repeats(std::span<const std::uint64_t> path, std::uint64_t key, int reversiblePlies);
// The material balance of the capture `m` after the best recaptures on its
// square (0 for promotions and en passant).
int staticExchange(const Pos& p, Move16 m);

// The transposition table: one 16-byte slot per entry, slots a power of two.
// Several search threads share one table without a lock: a slot holds the
// entry's data and its key xor the data, so a slot written by two threads at
// once (torn) no longer matches any key and reads as empty.
class TransTable {
 public:
  enum Bound : std::uint8_t { None = 0, Upper = 1, Lower = 2, Exact = 3 };
  struct Entry {
    Move16 move = NoMove;
    std::int16_t score = 0;
    std::int8_t depth = 0;
    std::uint8_t bound = None;
    std::uint8_t generation = 0;
  };

  explicit TransTable(int megabytes);
  void resize(int megabytes);
  void clear();
  void newSearch() { ++generation_; }
  // The entry for `key`, if the table holds one.
  bool probe(std::uint64_t key, Entry& out) const;
  void store(std::uint64_t key, Move16 move, int score, int depth, Bound bound);
  // Starts loading the slot of `key` into the cache: a child's slot, asked
  // for as soon as its key is known, arrives while the move is still made.
  void prefetch(std::uint64_t key) const { __builtin_prefetch(&slots_[key & mask_]); }
  int megabytes() const { return megabytes_; }

 private:
  struct Slot {
    std::atomic<std::uint64_t> check{0};  // the key xor data
    std::atomic<std::uint64_t> data{0};   // the Entry's bytes
  };
  std::unique_ptr<Slot[]> slots_;
  std::uint64_t mask_ = 0;
  std::uint8_t generation_ = 0;
  int megabytes_ = 0;
};

// What a search may spend and how it errs on purpose.
struct SearchParams {
  int maxDepth = MaxPly - 1;
  std::uint64_t maxNodes = 0;  // 0: none
  std::int64_t softMs = 0;     // start no iteration after about half of it (0: none)
  std::int64_t hardMs = 0;     // stop at once after it (0: none)
  bool quiescence = true;      // false: leaves are scored statically, captures or not
  int noiseCp = 0;             // the root moves' scores get this much random noise
  int blunderPercent = 0;      // chance of playing any move within blunderMarginCp
  int blunderMarginCp = 0;
  std::uint64_t seed = 0;
  // Threads searching the same tree through the shared table; only the first
  // reports and chooses. Unbounded searches only: a node budget or a level's
  // deliberate choice is searched by one thread, so that it stays reproducible.
  int threads = 1;
};

struct IterationReport {
  int depth = 0;
  int selDepth = 0;
  int score = 0;
  std::uint64_t nodes = 0;
  std::int64_t timeMs = 0;
  std::vector<Move16> pv;
};

struct SearchResult {
  Move16 best = NoMove;  // NoMove when the side to move has no legal move
  IterationReport last;
};

// Searches `root`; `history` holds the keys of the positions before it in the
// game, oldest first (repetitions of them are draws). Never returns an illegal
// move: when stopped before the first iteration ends, a legal move is played.
SearchResult searchPosition(const Pos& root, const std::vector<std::uint64_t>& history,
                            TransTable& tt, const SearchParams& params,
                            const std::atomic<bool>* stop,
                            const std::function<void(const IterationReport&)>& onIteration);

}  // namespace chess::engine
