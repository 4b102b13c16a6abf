// The levels' search: iterative deepening of a principal-variation alpha-beta
// search with a transposition table, null-move pruning, late-move reductions
// and a quiescence search over captures and promotions; then, for the weaker
// levels, a deliberate and bounded choice among the root moves.
#include "ai/search.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace chess::engine {

// ---- the transposition table ----

TransTable::TransTable(int megabytes) {
  resize(megabytes);
}

void TransTable::resize(int megabytes) {
  megabytes = std::clamp(megabytes, 1, 4096);
  std::uint64_t slots = 1;
  while (slots * 2 * sizeof(Slot) <= static_cast<std::uint64_t>(megabytes) << 20) slots *= 2;
  slots_ = std::make_unique<Slot[]>(slots);
  mask_ = slots - 1;
  megabytes_ = megabytes;
}

void TransTable::clear() {
  for (std::uint64_t i = 0; i <= mask_; ++i) {
    slots_[i].check.store(0, std::memory_order_relaxed);
    slots_[i].data.store(0, std::memory_order_relaxed);
  }
  generation_ = 0;
}

namespace {

std::uint64_t packEntry(const TransTable::Entry& e) {
  return std::uint64_t{e.move} | std::uint64_t{static_cast<std::uint16_t>(e.score)} << 16 |
         std::uint64_t{static_cast<std::uint8_t>(e.depth)} << 32 | std::uint64_t{e.bound} << 40 |
         std::uint64_t{e.generation} << 48;
}

TransTable::Entry unpackEntry(std::uint64_t d) {
  TransTable::Entry e;
  e.move = static_cast<Move16>(d & 0xFFFF);
  e.score = static_cast<std::int16_t>(static_cast<std::uint16_t>(d >> 16));
  e.depth = static_cast<std::int8_t>(static_cast<std::uint8_t>(d >> 32));
  e.bound = static_cast<std::uint8_t>(d >> 40);
  e.generation = static_cast<std::uint8_t>(d >> 48);
  return e;
}

}  // namespace

bool TransTable::probe(std::uint64_t key, Entry& out) const {
  const Slot& slot = slots_[key & mask_];
  const std::uint64_t data = slot.data.load(std::memory_order_relaxed);
  if ((slot.check.load(std::memory_order_relaxed) ^ data) != key) return false;
  out = unpackEntry(data);
  return out.bound != None;
}

void TransTable::store(std::uint64_t key, Move16 move, int score, int depth, Bound bound) {
  Slot& slot = slots_[key & mask_];
  const std::uint64_t oldData = slot.data.load(std::memory_order_relaxed);
  const bool same = (slot.check.load(std::memory_order_relaxed) ^ oldData) == key;
  const Entry old = unpackEntry(oldData);
  // Keep a deeper result of this search for the same position unless the new
  // one is exact; anything else is replaced.
  if (same && old.generation == generation_ && old.depth > depth + 2 && bound != Exact) return;
  if (same && move == NoMove) move = old.move;
  Entry e;
  e.move = move;
  e.score = static_cast<std::int16_t>(score);
  e.depth = static_cast<std::int8_t>(std::clamp(depth, -1, 127));
  e.bound = bound;
  e.generation = generation_;
  const std::uint64_t data = packEntry(e);
  slot.data.store(data, std::memory_order_relaxed);
  slot.check.store(key ^ data, std::memory_order_relaxed);
}

// ---- static exchange ----

namespace {
constexpr int SeeValue[7] = {100, 320, 330, 500, 900, 20000, 0};
}

int staticExchange(const Pos& p, Move16 m) {
  const int from = moveFrom(m), to = moveTo(m);
  if (movePromo(m) || (p.typeOn(from) == PawnT && to == p.epSquare)) return 0;
  int gain[32];
  int d = 0;
  Bitboard occ = p.occupied ^ bit(from);
  gain[0] = SeeValue[p.typeOn(to)];
  int onSquare = SeeValue[p.typeOn(from)];
  Bitboard attackers = attackersTo(p, to, occ) & occ;
  const Bitboard diag =
      p.pieces[0][BishopT] | p.pieces[1][BishopT] | p.pieces[0][QueenT] | p.pieces[1][QueenT];
  const Bitboard straight =
      p.pieces[0][RookT] | p.pieces[1][RookT] | p.pieces[0][QueenT] | p.pieces[1][QueenT];
  int side = p.side;
  while (true) {
    side ^= 1;
    const Bitboard mine = attackers & p.byColor[side];
    if (!mine) break;
    int type = PawnT;
    Bitboard which = 0;
    for (; type <= KingT; ++type) {
      which = mine & p.pieces[side][type];
      if (which) break;
    }
    // A king may take only when nothing can take it back.
    if (type == KingT && (attackers & p.byColor[side ^ 1])) break;
    ++d;
    gain[d] = onSquare - gain[d - 1];
    if (std::max(-gain[d - 1], gain[d]) < 0 || d == 31) break;
    occ ^= which & (~which + 1);
    onSquare = SeeValue[type];
    attackers |= (bishopAttacks(to, occ) & diag) | (rookAttacks(to, occ) & straight);
    attackers &= occ;
  }
  // Back from the last capture made: each side either takes or stops.
  for (; d > 0; --d) gain[d - 1] = -std::max(-gain[d - 1], gain[d]);
  return gain[0];
}

// ---- the search ----

bool repeats(std::span<const std::uint64_t> path, std::uint64_t key, int reversiblePlies) {
  const int n = static_cast<int>(path.size());
  for (int i = n - 2, back = 2; i >= 0 && back <= reversiblePlies; i -= 2, back += 2) {
    if (path[i] == key) return true;
  }
  return false;
}

namespace {

using Clock = std::chrono::steady_clock;

// Late-move reductions by depth and move number: logarithmic in both.
struct Reductions {
  std::int8_t r[64][64];
};
const Reductions& reductions() {
  static const Reductions t = [] {
    Reductions t{};
    for (int d = 1; d < 64; ++d) {
      for (int n = 1; n < 64; ++n) {
        t.r[d][n] = static_cast<std::int8_t>(0.75 + std::log(d) * std::log(n) / 2.25);
      }
    }
    return t;
  }();
  return t;
}

int scoreToTable(int score, int ply) {
  if (score >= MateBound) return score + ply;
  if (score <= -MateBound) return score - ply;
  return score;
}
int scoreFromTable(int score, int ply) {
  if (score >= MateBound) return score - ply;
  if (score <= -MateBound) return score + ply;
  return score;
}

bool hasNonPawnMaterial(const Pos& p, int color) {
  return p.pieces[color][KnightT] | p.pieces[color][BishopT] | p.pieces[color][RookT] |
         p.pieces[color][QueenT];
}

struct Searcher {
  TransTable& tt;
  const SearchParams& params;
  const std::atomic<bool>* stopFlag;
  Clock::time_point start = Clock::now();
  std::uint64_t nodes = 0;
  // `nodes` as of the last check, for the thread that reports all threads' count.
  std::atomic<std::uint64_t> published{0};
  bool stopped = false;
  int selDepth = 0;
  // A helper's deepest finished iteration: its depth, score and line.
  int finishedDepth = 0;
  int finishedScore = 0;
  std::vector<Move16> finishedPv;
  std::vector<std::uint64_t> keys;  // the game's and then the search path's positions
  // The first of `keys` a repetition may match: a null move is no move, so
  // nothing before it can recur through it.
  std::size_t repetitionFloor = 0;
  Move16 killers[MaxPly + 1][2] = {};
  int history[2][64][64] = {};
  int staticEvals[MaxPly + 2] = {};
  Move16 pv[MaxPly + 1][MaxPly + 1] = {};
  int pvLength[MaxPly + 1] = {};
  Move16 rootBest = NoMove;
  int rootBestScore = -Infinity;

  Searcher(TransTable& t, const SearchParams& p, const std::atomic<bool>* s)
      : tt(t), params(p), stopFlag(s) {}

  std::int64_t elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }

  void countNode() {
    ++nodes;
    if (params.maxNodes && nodes >= params.maxNodes) stopped = true;
    if ((nodes & 255) == 0) {
      published.store(nodes, std::memory_order_relaxed);
      if (stopFlag && stopFlag->load(std::memory_order_relaxed)) stopped = true;
      if (params.hardMs && elapsedMs() >= params.hardMs) stopped = true;
    }
  }

  // A repetition of a position since the last capture or pawn move, in the
  // game or on the path, or fifty moves without either: a draw.
  bool isDraw(const Pos& p) const {
    if (p.halfmoveClock >= 100 || insufficientMaterial(p)) return true;
    // keys ends with this position's own key.
    const std::span<const std::uint64_t> path(keys.data() + repetitionFloor,
                                              keys.size() - 1 - repetitionFloor);
    return repeats(path, p.key, p.halfmoveClock);
  }

  int moveOrderScore(const Pos& p, Move16 m, Move16 ttMove, int ply) const {
    if (m == ttMove) return 1 << 30;
    const int victim = p.typeOn(moveTo(m));
    if (victim != NoPiece || movePromo(m) == QueenT) {
      const int value =
          (victim == NoPiece ? 0 : SeeValue[victim]) * 10 - SeeValue[p.typeOn(moveFrom(m))] / 10;
      const bool good = movePromo(m) == QueenT || staticExchange(p, m) >= 0;
      return (good ? 1 << 28 : -(1 << 20)) + value + (movePromo(m) == QueenT ? 9000 : 0);
    }
    if (movePromo(m)) return -(1 << 21);  // under-promotions last
    if (m == killers[ply][0]) return (1 << 27) + 2;
    if (m == killers[ply][1]) return (1 << 27) + 1;
    return history[p.side][moveFrom(m)][moveTo(m)];
  }

  static void pickNext(MoveList& list, int* scores, int i) {
    int best = i;
    for (int j = i + 1; j < list.size; ++j) {
      if (scores[j] > scores[best]) best = j;
    }
    std::swap(list.moves[i], list.moves[best]);
    std::swap(scores[i], scores[best]);
  }

  int quiescence(const Pos& p, int alpha, int beta, int ply) {
    countNode();
    if (stopped) return 0;
    selDepth = std::max(selDepth, ply);
    if (ply >= MaxPly) return evaluatePosition(p);
    if (p.halfmoveClock >= 100 || insufficientMaterial(p)) return 0;
    const bool check = inCheck(p);
    Move16 ttMove = NoMove;
    if (TransTable::Entry e; tt.probe(p.key, e)) {
      const int s = scoreFromTable(e.score, ply);
      if ((e.bound == TransTable::Exact) || (e.bound == TransTable::Lower && s >= beta) ||
          (e.bound == TransTable::Upper && s <= alpha)) {
        return s;
      }
      ttMove = e.move;
    }
    const int alphaStart = alpha;
    Move16 bestMove = NoMove;
    int best = -MateScore + ply;
    int standPat = 0;
    MoveList list;
    if (check) {
      generateMoves(p, list);
    } else {
      standPat = evaluatePosition(p);
      if (standPat >= beta) return standPat;
      alpha = std::max(alpha, standPat);
      best = standPat;
      generateCaptures(p, list);
    }
    int scores[256];
    for (int i = 0; i < list.size; ++i) scores[i] = moveOrderScore(p, list.moves[i], ttMove, ply);
    const Bitboard pinned = pinnedPieces(p);
    const Bitboard checkers =
        check ? attackersTo(p, p.kingSquare(p.side), p.occupied) & p.byColor[p.side ^ 1] : 0;
    int legal = 0;
    for (int i = 0; i < list.size; ++i) {
      pickNext(list, scores, i);
      const Move16 m = list.moves[i];
      if (!isLegal(p, m, pinned, checkers)) continue;
      ++legal;
      if (!check) {
        const int victim = p.typeOn(moveTo(m));
        // Captures that cannot lift the score to alpha, or that lose material.
        if (!movePromo(m) && victim != NoPiece && standPat + SeeValue[victim] + 200 <= alpha)
          continue;
        if (scores[i] < 0) continue;
      }
      const Pos child = makeMove(p, m);
      tt.prefetch(child.key);
      const int score = -quiescence(child, -beta, -alpha, ply + 1);
      if (stopped) return 0;
      if (score > best) {
        best = score;
        if (score > alpha) {
          alpha = score;
          bestMove = m;
          if (alpha >= beta) break;
        }
      }
    }
    if (check && legal == 0) return -MateScore + ply;
    const TransTable::Bound bound = best >= beta         ? TransTable::Lower
                                    : alpha > alphaStart ? TransTable::Exact
                                                         : TransTable::Upper;
    tt.store(p.key, bestMove, scoreToTable(best, ply), 0, bound);
    return best;
  }

  int negamax(const Pos& p, int alpha, int beta, int depth, int ply, bool nullAllowed) {
    const bool pvNode = beta - alpha > 1;
    pvLength[ply] = ply;
    if (ply > 0) {
      if (isDraw(p)) return 0;
      // A mate found nearer the root makes longer lines pointless.
      alpha = std::max(alpha, -MateScore + ply);
      beta = std::min(beta, MateScore - ply - 1);
      if (alpha >= beta) return alpha;
    }
    const bool check = inCheck(p);
    if (check && ply < MaxPly / 2) ++depth;
    if (depth <= 0) {
      if (params.quiescence) return quiescence(p, alpha, beta, ply);
      countNode();
      if (check) {
        MoveList legalMoves;
        generateLegal(p, legalMoves);
        if (legalMoves.size == 0) return -MateScore + ply;
      }
      return evaluatePosition(p);
    }
    countNode();
    if (stopped) return 0;
    selDepth = std::max(selDepth, ply);
    if (ply >= MaxPly) return evaluatePosition(p);

    // 1. The transposition table: a cutoff outside the principal variation,
    // and the move to try first everywhere.
    Move16 ttMove = NoMove;
    if (TransTable::Entry e; tt.probe(p.key, e)) {
      ttMove = e.move;
      const int s = scoreFromTable(e.score, ply);
      if (!pvNode && e.depth >= depth &&
          (e.bound == TransTable::Exact || (e.bound == TransTable::Lower && s >= beta) ||
           (e.bound == TransTable::Upper && s <= alpha))) {
        return s;
      }
    }
    if (ttMove && !isPseudoLegal(p, ttMove)) ttMove = NoMove;
    // Without a move from the table, a deep node is searched a ply shallower
    // first: its result will give the next visit a move to start with.
    if (!ttMove && depth >= 4) --depth;

    // 2. Pruning by the static score where the window makes it safe.
    const int staticEval = check ? -Infinity : evaluatePosition(p);
    staticEvals[ply] = staticEval;
    const bool improving = !check && ply >= 2 && staticEval > staticEvals[ply - 2];
    if (!pvNode && !check) {
      if (depth <= 6 && staticEval - 85 * depth >= beta && std::abs(beta) < MateBound) {
        return staticEval;
      }
      if (nullAllowed && depth >= 3 && staticEval >= beta && hasNonPawnMaterial(p, p.side)) {
        const int r = 3 + depth / 4 + std::min(3, (staticEval - beta) / 200);
        const Pos child = makeNullMove(p);
        keys.push_back(child.key);
        const std::size_t floor = repetitionFloor;
        repetitionFloor = keys.size() - 1;
        const int score = -negamax(child, -beta, -beta + 1, depth - 1 - r, ply + 1, false);
        repetitionFloor = floor;
        keys.pop_back();
        if (stopped) return 0;
        if (score >= beta) return score >= MateBound ? beta : score;
      }
      if (depth <= 2 && staticEval + 250 * depth <= alpha && std::abs(alpha) < MateBound &&
          params.quiescence) {
        const int q = quiescence(p, alpha, alpha + 1, ply);
        if (q <= alpha) return q;
      }
    }

    // 3. The moves, best guesses first.
    MoveList list;
    generateMoves(p, list);
    int scores[256];
    for (int i = 0; i < list.size; ++i) scores[i] = moveOrderScore(p, list.moves[i], ttMove, ply);
    const Bitboard pinned = pinnedPieces(p);
    const Bitboard checkers =
        check ? attackersTo(p, p.kingSquare(p.side), p.occupied) & p.byColor[p.side ^ 1] : 0;

    int legal = 0, quietsSeen = 0;
    int best = -Infinity;
    Move16 bestMove = NoMove;
    const int alphaStart = alpha;
    Move16 quietsTried[64];
    int quietCount = 0;
    for (int i = 0; i < list.size; ++i) {
      pickNext(list, scores, i);
      const Move16 m = list.moves[i];
      if (!isLegal(p, m, pinned, checkers)) continue;
      ++legal;
      const bool quiet = !isCapture(p, m) && !movePromo(m);
      const Pos child = makeMove(p, m);
      tt.prefetch(child.key);
      const bool givesCheck = inCheck(child);
      if (quiet) ++quietsSeen;

      // Late quiet moves near the leaves seldom matter.
      if (!pvNode && !check && quiet && !givesCheck && best > -MateBound && ply > 0) {
        if (depth <= 7 && quietsSeen > (3 + depth * depth) / (improving ? 1 : 2)) continue;
        if (depth <= 4 && staticEval + 90 + 80 * depth <= alpha) continue;
        // A quiet move onto a square where it is lost for nothing.
        if (depth <= 6 && staticExchange(p, m) < -60 * depth) continue;
      }
      // A capture that loses much more than a shallow search could win back.
      if (!pvNode && !check && !quiet && !givesCheck && depth <= 4 && best > -MateBound &&
          scores[i] < 0 && staticExchange(p, m) < -120 * depth) {
        continue;
      }

      keys.push_back(child.key);
      int score;
      const int newDepth = depth - 1;
      if (legal == 1) {
        score = -negamax(child, -beta, -alpha, newDepth, ply + 1, true);
      } else {
        int r = 0;
        if (depth >= 3 && quiet && !check && !givesCheck && legal > (pvNode ? 3 : 2)) {
          r = reductions().r[std::min(depth, 63)][std::min(legal, 63)];
          if (pvNode) --r;
          if (!improving) ++r;
          if (m == killers[ply][0] || m == killers[ply][1]) --r;
          r -= history[p.side][moveFrom(m)][moveTo(m)] / 8000;
          r = std::clamp(r, 0, newDepth - 1);
        }
        score = -negamax(child, -alpha - 1, -alpha, newDepth - r, ply + 1, true);
        if (score > alpha && r > 0)
          score = -negamax(child, -alpha - 1, -alpha, newDepth, ply + 1, true);
        if (score > alpha && score < beta)
          score = -negamax(child, -beta, -alpha, newDepth, ply + 1, true);
      }
      keys.pop_back();
      if (stopped) return 0;

      if (score > best) {
        best = score;
        if (score > alpha) {
          alpha = score;
          bestMove = m;
          pv[ply][ply] = m;
          for (int j = ply + 1; j < pvLength[ply + 1]; ++j) pv[ply][j] = pv[ply + 1][j];
          pvLength[ply] = std::max(pvLength[ply + 1], ply + 1);
          if (ply == 0) {
            rootBest = m;
            rootBestScore = score;
          }
          if (alpha >= beta) {
            if (quiet) {
              if (killers[ply][0] != m) {
                killers[ply][1] = killers[ply][0];
                killers[ply][0] = m;
              }
              const int bonus = std::min(depth * depth, 400);
              const auto update = [&](Move16 x, int b) {
                int& h = history[p.side][moveFrom(x)][moveTo(x)];
                h += b - h * std::abs(b) / 16384;
              };
              update(m, bonus);
              for (int j = 0; j < quietCount; ++j) update(quietsTried[j], -bonus);
            }
            break;
          }
        }
      }
      if (quiet && quietCount < 64) quietsTried[quietCount++] = m;
    }
    if (legal == 0) return check ? -MateScore + ply : 0;

    const TransTable::Bound bound = best >= beta         ? TransTable::Lower
                                    : alpha > alphaStart ? TransTable::Exact
                                                         : TransTable::Upper;
    tt.store(p.key, bestMove, scoreToTable(best, ply), depth, bound);
    return best;
  }

  // One iteration of the deepening: the root searched to `depth` in an
  // aspiration window around the last iteration's score once the scores have
  // settled, widened until the score falls inside it.
  int iterate(const Pos& root, int depth, int lastScore) {
    int window = 16;
    int alpha = -Infinity, beta = Infinity;
    if (depth >= 5) {
      alpha = std::max(lastScore - window, -Infinity);
      beta = std::min(lastScore + window, Infinity);
    }
    while (true) {
      const int value = negamax(root, alpha, beta, depth, 0, false);
      if (stopped) return value;
      if (value <= alpha) {
        beta = (alpha + beta) / 2;
        alpha = std::max(value - window, -Infinity);
      } else if (value >= beta) {
        beta = std::min(value + window, Infinity);
      } else {
        return value;
      }
      window *= 2;
      if (window > 1000) {
        alpha = -Infinity;
        beta = Infinity;
      }
    }
  }
};

// A helper thread of a search: the same deepening as the first thread's, but
// each helper skips depths in a pattern of its own (blocks of one, two or
// three depths, at different phases), so that at any time the threads work
// on different depths and fill the shared table with what the first will
// need next. It keeps its deepest finished iteration, which is played when it
// goes deeper than the first thread's; it stops when the first is done.
void helpSearch(Searcher& h, const Pos& root, int index) {
  static constexpr int blockSize[] = {1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3};
  static constexpr int blockPhase[] = {0, 1, 0, 1, 2, 3, 0, 1, 2, 3, 4, 5};
  const int pattern = (index - 1) % 12;
  int score = 0;
  for (int depth = 1; depth <= h.params.maxDepth; ++depth) {
    if (((depth + blockPhase[pattern]) / blockSize[pattern]) % 2 != 0) continue;
    const int value = h.iterate(root, depth, score);
    if (h.stopped) return;
    score = value;
    if (h.pvLength[0] > 0) {
      h.finishedDepth = depth;
      h.finishedScore = value;
      h.finishedPv.assign(h.pv[0], h.pv[0] + h.pvLength[0]);
    }
  }
}

// A generator for the levels' deliberate mistakes, seeded per move.
struct Random : SplitMix {
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  // Roughly normal, mean 0 and spread 1 (the sum of four uniforms).
  double normal() {
    double s = 0;
    for (int i = 0; i < 4; ++i) s += static_cast<double>(next() >> 11) / 9007199254740992.0;
    return (s - 2.0) * 1.73;
  }
};

}  // namespace

SearchResult searchPosition(const Pos& root, const std::vector<std::uint64_t>& history,
                            TransTable& tt, const SearchParams& params,
                            const std::atomic<bool>* stop,
                            const std::function<void(const IterationReport&)>& onIteration) {
  SearchResult result;
  MoveList rootMoves;
  generateLegal(root, rootMoves);
  if (rootMoves.size == 0) return result;
  result.best = rootMoves.moves[0];

  tt.newSearch();
  Searcher s(tt, params, stop);
  s.keys = history;
  s.keys.push_back(root.key);

  // Helpers only for a search that is not bounded by nodes nor chooses on
  // purpose: both must be the same from one run to the next.
  const bool reproducible = params.maxNodes || params.noiseCp > 0 || params.blunderPercent > 0;
  const int threads = reproducible ? 1 : std::max(params.threads, 1);
  std::atomic<bool> helpersStop{false};
  std::vector<std::unique_ptr<Searcher>> helpers;
  std::vector<std::thread> helperThreads;
  for (int i = 1; i < threads; ++i) {
    auto helper = std::make_unique<Searcher>(tt, params, &helpersStop);
    helper->keys = s.keys;
    // Where the system grants no more threads, the search goes on with those it has.
    try {
      helperThreads.emplace_back(helpSearch, std::ref(*helper), std::cref(root), i);
    } catch (const std::system_error&) {
      break;
    }
    helpers.push_back(std::move(helper));
  }
  const auto allNodes = [&] {
    std::uint64_t n = s.nodes;
    for (const auto& h : helpers) n += h->published.load(std::memory_order_relaxed);
    return n;
  };

  // 1. Iterative deepening.
  int score = 0;
  bool bestChangedSinceReport = false;
  for (int depth = 1; depth <= params.maxDepth; ++depth) {
    s.selDepth = 0;
    s.rootBest = NoMove;
    const int value = s.iterate(root, depth, score);
    // An iteration cut short still counts where its first move was searched
    // to the end and raised the score: the root only records such moves.
    if (s.stopped) {
      if (s.rootBest != NoMove && depth > 1) {
        result.best = s.rootBest;
        if (!result.last.pv.empty() && result.last.pv[0] != s.rootBest) {
          result.last.pv = {s.rootBest};
          bestChangedSinceReport = true;
        }
      }
      break;
    }
    score = value;
    result.best = s.pv[0][0] ? s.pv[0][0] : result.best;
    result.last.depth = depth;
    result.last.selDepth = s.selDepth;
    result.last.score = score;
    result.last.pv.assign(s.pv[0], s.pv[0] + s.pvLength[0]);
    if (result.last.pv.empty()) result.last.pv = {result.best};
    result.last.nodes = allNodes();
    result.last.timeMs = s.elapsedMs();
    if (onIteration) onIteration(result.last);
    if (params.softMs && s.elapsedMs() * 2 >= params.softMs) break;
    if (std::abs(score) >= MateBound && depth > (MateScore - std::abs(score)) + 2) break;
    if (rootMoves.size == 1 && depth >= 4 && (params.softMs || params.hardMs)) break;
  }
  helpersStop.store(true, std::memory_order_relaxed);
  for (std::thread& t : helperThreads) t.join();
  for (const auto& h : helpers) h->published.store(h->nodes, std::memory_order_relaxed);
  result.last.nodes = allNodes();
  result.last.timeMs = s.elapsedMs();
  // A helper that finished a deeper iteration than the first thread has seen
  // further: its move is played, and reported as the last iteration.
  const Searcher* deepest = nullptr;
  for (const auto& h : helpers) {
    if (h->finishedDepth > (deepest ? deepest->finishedDepth : result.last.depth)) {
      deepest = h.get();
    }
  }
  if (deepest) {
    result.best = deepest->finishedPv[0];
    result.last.depth = deepest->finishedDepth;
    result.last.score = deepest->finishedScore;
    result.last.pv = deepest->finishedPv;
  }
  // The last report names the move played.
  if ((deepest || bestChangedSinceReport) && onIteration) onIteration(result.last);

  // 2. The weaker levels' choice: every root move scored by a shallow search,
  // then either a bounded blunder (any move within the margin of the best)
  // or the best score after noise.
  if ((params.noiseCp > 0 || params.blunderPercent > 0) && rootMoves.size > 1 && !s.stopped) {
    Random rng{params.seed ^ root.key};
    const int depth = std::max(0, std::min(result.last.depth, params.maxDepth) - 1);
    std::vector<std::pair<int, Move16>> scored;
    for (Move16 m : rootMoves) {
      const Pos child = makeMove(root, m);
      s.keys.push_back(child.key);
      const int v = -s.negamax(child, -Infinity, Infinity, depth, 1, false);
      s.keys.pop_back();
      if (s.stopped) break;
      scored.emplace_back(v, m);
    }
    if (!s.stopped && !scored.empty()) {
      int bestScore = -Infinity;
      for (const auto& [v, m] : scored) bestScore = std::max(bestScore, v);
      Move16 choice = NoMove;
      if (rng.below(100) < params.blunderPercent) {
        std::vector<Move16> within;
        for (const auto& [v, m] : scored) {
          if (v >= bestScore - params.blunderMarginCp) within.push_back(m);
        }
        choice = within[rng.below(static_cast<int>(within.size()))];
      } else {
        double top = -1e9;
        for (const auto& [v, m] : scored) {
          // A mate for either side is never blurred by noise.
          const double noisy = std::abs(v) >= MateBound ? v : v + rng.normal() * params.noiseCp;
          if (noisy > top) {
            top = noisy;
            choice = m;
          }
        }
      }
      result.best = choice;
      result.last.pv = {choice};
      for (const auto& [v, m] : scored) {
        if (m == choice) result.last.score = v;
      }
    }
    result.last.nodes = s.nodes;
    result.last.timeMs = s.elapsedMs();
  }
  return result;
}

}  // namespace chess::engine
