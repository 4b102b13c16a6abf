// The levels' evaluation: material and piece-square terms tapered between the
// middlegame and the endgame by the material left, mobility, pawn structure,
// threats, king safety, and the endgame knowledge that a lone king must be
// driven to the edge. Every term is written from White's side and counted for
// Black mirrored; the result is from the side to move's point of view.
//
// Apart from the king attack (which grows faster than its parts) and the
// endgame rules, the score is a sum of weights times counts: the weights are
// one table (Weights below), fitted to the results of our own games by
// tools/tune (chess-tune), which rewrites that table in this file.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "ai/search.h"

namespace chess::engine {

namespace {

struct Score {
  int mg = 0;
  int eg = 0;
  Score& operator+=(Score o) {
    mg += o.mg;
    eg += o.eg;
    return *this;
  }
  Score& operator-=(Score o) {
    mg -= o.mg;
    eg -= o.eg;
    return *this;
  }
};
constexpr Score S(int mg, int eg) {
  return {mg, eg};
}
Score operator*(Score s, int k) {
  return {s.mg * k, s.eg * k};
}

// Every weight of the linear terms, a middlegame and an endgame value each.
// Its layout is also described by weightGroups() for the tuner.
struct Weights {
  Score material[6];
  Score pst[6][64];          // from White's side, a1 = 0
  Score knightMobility[9];   // by the number of safe squares reached
  Score bishopMobility[14];  // (not ours, not covered by their pawns)
  Score rookMobility[15];
  Score queenMobility[28];
  Score passed[8];         // a passed pawn by its rank, the square ahead free
  Score passedBlocked[8];  // the same with the square ahead taken
  Score passedKing[8];     // by rank, times (their king's distance - ours) to its queening square
  Score doubled;           // per extra pawn on a file
  Score isolated;
  Score bishopPair;
  Score rookOpen;
  Score rookSemiOpen;
  Score shelter[4];  // per file by the king: own pawn one rank ahead, two, farther, none
  Score shelterOpen;      // and no pawn of ours on that file
  Score shelterHalfOpen;  // no pawn of ours, one of theirs
  Score pawnThreat[6];    // a piece of theirs, by type, attacked by our pawns
  Score minorThreat[6];   // ... by our knights or bishops
  Score rookThreat[6];    // ... by our rooks
  Score hanging;          // a piece of theirs attacked and not defended
  Score tempo;
};

constexpr int WeightCount = sizeof(Weights) / sizeof(Score);

// The tuned weights begin.
const Weights W = [] {
  Weights w{};
  const Score material[6] = {S(90, 115),  S(325, 305), S(335, 320),
                             S(470, 530), S(960, 980), S(0, 0)};
  for (int i = 0; i < 6; ++i) w.material[i] = material[i];
  auto centerDistance = [](int sq) {
    const int f = fileOf(sq), r = rankOf(sq);
    const int df = f < 4 ? 3 - f : f - 4;
    const int dr = r < 4 ? 3 - r : r - 4;
    return df > dr ? df : dr;
  };
  for (int sq = 0; sq < 64; ++sq) {
    const int f = fileOf(sq), r = rankOf(sq), cd = centerDistance(sq);
    const bool centreFile = f == 3 || f == 4;
    const bool rim = f == 0 || f == 7 || r == 0 || r == 7;
    if (r > 0 && r < 7) {
      static constexpr int advanceMg[8] = {0, 0, 2, 6, 14, 26, 45, 0};
      static constexpr int advanceEg[8] = {0, 0, 0, 6, 14, 28, 50, 0};
      int mg = advanceMg[r];
      if (centreFile) mg += r == 1 ? -8 : (r == 3 || r == 4 ? 18 : 6);
      if ((f == 2 || f == 5) && (r == 3 || r == 4)) mg += 6;
      w.pst[PawnT][sq] = S(mg, advanceEg[r]);
    }
    w.pst[KnightT][sq] = S(12 - 10 * cd - (rim ? 8 : 0) + (r == 0 ? -6 : 0), 10 - 8 * cd);
    w.pst[BishopT][sq] = S(8 - 5 * cd - (rim ? 5 : 0), 6 - 5 * cd);
    w.pst[RookT][sq] = S((r == 6 ? 16 : 0) + (centreFile && r == 0 ? 6 : 0), r == 6 ? 10 : 0);
    w.pst[QueenT][sq] = S(2 - 2 * cd + (r == 0 ? -2 : 0), 12 - 8 * cd);
    static constexpr int kingHome[8] = {20, 30, 12, -5, 0, 10, 32, 22};
    const int kingMg = r == 0 ? kingHome[f] : r == 1 ? kingHome[f] / 2 - 12 : -25 - 10 * r;
    w.pst[KingT][sq] = S(kingMg, 30 - 14 * cd - (rim ? 6 : 0));
  }
  for (int n = 0; n < 9; ++n) w.knightMobility[n] = S(4 * (n - 4), 4 * (n - 4));
  for (int n = 0; n < 14; ++n) w.bishopMobility[n] = S(5 * (n - 6), 5 * (n - 6));
  for (int n = 0; n < 15; ++n) w.rookMobility[n] = S(2 * (n - 7), 4 * (n - 7));
  for (int n = 0; n < 28; ++n) w.queenMobility[n] = S(n - 14, 2 * (n - 14));
  const Score passed[8] = {S(0, 0),   S(0, 8),   S(2, 12),   S(8, 22),
                           S(22, 42), S(40, 75), S(65, 120), S(0, 0)};
  for (int r = 0; r < 8; ++r) {
    w.passed[r] = passed[r];
    w.passedBlocked[r] = S(passed[r].mg / 2, passed[r].eg / 2);
    w.passedKing[r] = S(0, 2 * r);
  }
  w.doubled = S(-10, -22);
  w.isolated = S(-12, -14);
  w.bishopPair = S(28, 50);
  w.rookOpen = S(26, 10);
  w.rookSemiOpen = S(12, 6);
  w.shelter[0] = S(0, 0);
  w.shelter[1] = S(-10, 0);
  w.shelter[2] = S(-18, 0);
  w.shelter[3] = S(-24, 0);
  w.shelterOpen = S(-14, 0);
  w.shelterHalfOpen = S(-4, 0);
  w.tempo = S(12, 12);
  return w;
}();
// The tuned weights end.

constexpr int PhaseWeight[6] = {0, 1, 1, 2, 4, 0};

// Distance of a square from the centre, 0 (d4..e5) to 3 (the rim's corners
// count as 3 too).
constexpr int centerDistance(int sq) {
  const int f = fileOf(sq), r = rankOf(sq);
  const int df = f < 4 ? 3 - f : f - 4;
  const int dr = r < 4 ? 3 - r : r - 4;
  return df > dr ? df : dr;
}

constexpr Bitboard FileA = 0x0101010101010101ULL;
constexpr Bitboard fileMask(int f) {
  return FileA << f;
}
constexpr Bitboard adjacentFiles(int f) {
  return (f > 0 ? fileMask(f - 1) : 0) | (f < 7 ? fileMask(f + 1) : 0);
}

// The squares ahead of `sq` for `color`, on its file and the two beside it.
Bitboard passedSpan(int color, int sq) {
  const int f = fileOf(sq), r = rankOf(sq);
  const Bitboard files = fileMask(f) | adjacentFiles(f);
  const Bitboard ahead = color == WhiteSide ? (r < 7 ? ~0ULL << ((r + 1) * 8) : 0)
                                            : (r > 0 ? ~0ULL >> ((8 - r) * 8) : 0);
  return files & ahead;
}

Bitboard pawnAttackSet(int color, Bitboard pawns) {
  constexpr Bitboard notA = ~FileA, notH = ~(FileA << 7);
  return color == WhiteSide ? ((pawns & notA) << 7) | ((pawns & notH) << 9)
                            : ((pawns & notA) >> 9) | ((pawns & notH) >> 7);
}

int distance(int a, int b) {
  return std::max(std::abs(fileOf(a) - fileOf(b)), std::abs(rankOf(a) - rankOf(b)));
}

// Where the terms go: the search sums them (Sum), the tuner counts how often
// each weight is used (Count). Both see the same calls, so the tuner fits
// exactly the evaluation the search runs.
struct Sum {
  Score s;
  void add(const Score& w, int n = 1) { s += w * n; }
};
struct Count {
  int* counts;
  int sign;
  void add(const Score& w, int n = 1) {
    const auto offset = reinterpret_cast<const char*>(&w) - reinterpret_cast<const char*>(&W);
    counts[offset / static_cast<std::ptrdiff_t>(sizeof(Score))] += sign * n;
  }
};

// What one side's pieces attack, gathered on the way for the other side's
// threats and hanging pieces.
struct Attacks {
  Bitboard pawns = 0, minors = 0, rooks = 0, all = 0;
};

// One side's linear terms (from White's point of view when `us` is White),
// and its attack on their king in `kingAttack`.
template <class Acc>
void sideTerms(const Pos& p, int us, Acc& acc, Attacks& a, int& kingAttack) {
  const int them = us ^ 1;
  const Bitboard ownPawns = p.pieces[us][PawnT], theirPawns = p.pieces[them][PawnT];
  const Bitboard enemyPawnAttacks = pawnAttackSet(them, theirPawns);
  const Bitboard mobilityArea = ~(p.byColor[us] | enemyPawnAttacks);
  const int theirKing = p.kingSquare(them);
  // Their king's zone: its square, its neighbours, and the rank beyond
  // those on our side (where the attack comes from).
  const Bitboard near = kingAttacks(theirKing) | bit(theirKing);
  const Bitboard kingZone = near | (them == WhiteSide ? near << 8 : near >> 8);
  // Squares from which a piece of ours would check their king, not covered
  // by their pawns: checks that can be given safely feed the attack.
  const Bitboard checkSafe = ~p.byColor[us] & ~enemyPawnAttacks;
  const Bitboard knightChecks = knightAttacks(theirKing) & checkSafe;
  const Bitboard diagonalChecks = bishopAttacks(theirKing, p.occupied) & checkSafe;
  const Bitboard straightChecks = rookAttacks(theirKing, p.occupied) & checkSafe;
  int attackers = 0, units = 0;
  a.pawns = pawnAttackSet(us, ownPawns);
  a.all = a.pawns | kingAttacks(p.kingSquare(us));

  for (int type = PawnT; type <= KingT; ++type) {
    Bitboard b = p.pieces[us][type];
    while (b) {
      const int sq = popLsb(b);
      const int rel = us == WhiteSide ? sq : sq ^ 56;
      acc.add(W.material[type]);
      acc.add(W.pst[type][rel]);
      Bitboard att = 0;
      switch (type) {
        case PawnT: {
          const int f = fileOf(sq);
          if (!(ownPawns & adjacentFiles(f))) acc.add(W.isolated);
          if (!(passedSpan(us, sq) & theirPawns) &&
              !(passedSpan(us, sq) & fileMask(f) & ownPawns)) {
            const int r = rankOf(rel);
            const int stop = us == WhiteSide ? sq + 8 : sq - 8;
            acc.add(p.occupied & bit(stop) ? W.passedBlocked[r] : W.passed[r]);
            const int promo = us == WhiteSide ? 56 + f : f;
            acc.add(W.passedKing[r],
                    distance(theirKing, promo) - distance(p.kingSquare(us), promo));
          }
          break;
        }
        case KnightT:
          att = knightAttacks(sq);
          acc.add(W.knightMobility[popcount(att & mobilityArea)]);
          units += 2 * popcount(att & kingZone) + 3 * popcount(att & knightChecks);
          attackers += (att & kingZone) != 0;
          a.minors |= att;
          break;
        case BishopT:
          att = bishopAttacks(sq, p.occupied ^ p.pieces[us][QueenT]);
          acc.add(W.bishopMobility[popcount(att & mobilityArea)]);
          units += 2 * popcount(att & kingZone) + 2 * popcount(att & diagonalChecks);
          attackers += (att & kingZone) != 0;
          a.minors |= att;
          break;
        case RookT: {
          att = rookAttacks(sq, p.occupied ^ p.pieces[us][QueenT] ^ p.pieces[us][RookT]);
          acc.add(W.rookMobility[popcount(att & mobilityArea)]);
          units += 3 * popcount(att & kingZone) + 3 * popcount(att & straightChecks);
          attackers += (att & kingZone) != 0;
          a.rooks |= att;
          const Bitboard file = fileMask(fileOf(sq));
          if (!(file & ownPawns)) acc.add((file & theirPawns) ? W.rookSemiOpen : W.rookOpen);
          break;
        }
        case QueenT:
          att = queenAttacks(sq, p.occupied);
          acc.add(W.queenMobility[popcount(att & mobilityArea)]);
          units +=
              4 * popcount(att & kingZone) + 4 * popcount(att & (diagonalChecks | straightChecks));
          attackers += (att & kingZone) != 0;
          break;
        default:
          break;
      }
      a.all |= att;
    }
  }
  // Doubled pawns, counted once per extra pawn on a file.
  for (int f = 0; f < 8; ++f) {
    const int n = popcount(ownPawns & fileMask(f));
    if (n > 1) acc.add(W.doubled, n - 1);
  }
  if (popcount(p.pieces[us][BishopT]) >= 2) acc.add(W.bishopPair);

  // Our king's pawn shelter: on each of the three files around it, the
  // nearest pawn of ours ahead of it, or none, worse when the file is open.
  const int k = p.kingSquare(us);
  const int kf = std::clamp(fileOf(k), 1, 6);
  const int kr = us == WhiteSide ? rankOf(k) : 7 - rankOf(k);
  for (int f = kf - 1; f <= kf + 1; ++f) {
    const Bitboard mine = ownPawns & fileMask(f);
    int nearest = 3;
    Bitboard m = mine;
    while (m) {
      const int ps = popLsb(m);
      const int pr = us == WhiteSide ? rankOf(ps) : 7 - rankOf(ps);
      if (pr > kr) nearest = std::min(nearest, std::min(pr - kr - 1, 2));
    }
    acc.add(W.shelter[nearest]);
    if (!mine) acc.add((theirPawns & fileMask(f)) ? W.shelterHalfOpen : W.shelterOpen);
  }
  if (p.side == us) acc.add(W.tempo);

  // The attack on their king: many attackers on many squares, and safe
  // checks, grow faster than their sum; without a queen it is a lesser threat.
  kingAttack = 0;
  if (attackers >= 2 || (attackers == 1 && p.pieces[us][QueenT] && units >= 8)) {
    kingAttack = std::min(units * units / 8, 400);
    if (!p.pieces[us][QueenT]) kingAttack /= 3;
  }
}

// Our threats on their pieces, given both sides' attacks.
template <class Acc>
void threatTerms(const Pos& p, int us, const Attacks& ours, const Attacks& theirs, Acc& acc) {
  const int them = us ^ 1;
  for (int type = KnightT; type <= QueenT; ++type) {
    const Bitboard b = p.pieces[them][type];
    if (const int n = popcount(b & ours.pawns)) acc.add(W.pawnThreat[type], n);
    if (const int n = popcount(b & ours.minors)) acc.add(W.minorThreat[type], n);
    if (const int n = popcount(b & ours.rooks)) acc.add(W.rookThreat[type], n);
  }
  const Bitboard pieces = p.byColor[them] & ~p.pieces[them][KingT];
  if (const int n = popcount(pieces & ours.all & ~theirs.all)) acc.add(W.hanging, n);
}

int nonPawnMaterial(const Pos& p, int color) {
  return popcount(p.pieces[color][KnightT]) * 3 + popcount(p.pieces[color][BishopT]) * 3 +
         popcount(p.pieces[color][RookT]) * 5 + popcount(p.pieces[color][QueenT]) * 9;
}

int gamePhase(const Pos& p) {
  int phase = 0;
  for (int c = 0; c < 2; ++c) {
    for (int type = KnightT; type <= QueenT; ++type) {
      phase += PhaseWeight[type] * popcount(p.pieces[c][type]);
    }
  }
  return std::min(phase, 24);
}

// Both sides' terms into `white` and `black`; the king attacks' difference
// (White's minus Black's) is returned.
template <class Acc>
int allTerms(const Pos& p, Acc& white, Acc& black) {
  Attacks wa, ba;
  int attackOnBlack = 0, attackOnWhite = 0;
  sideTerms(p, WhiteSide, white, wa, attackOnBlack);
  sideTerms(p, BlackSide, black, ba, attackOnWhite);
  threatTerms(p, WhiteSide, wa, ba, white);
  threatTerms(p, BlackSide, ba, wa, black);
  return attackOnBlack - attackOnWhite;
}

// The endgame rules, when one applies: the score from White's side, added to
// the weights' (`ruled` false when none applies; `draw` when the score is 0).
int endgameRules(const Pos& p, bool& ruled, bool& draw) {
  ruled = draw = false;
  int bonus = 0;
  // Endgames without pawns: a side a rook or more ahead mates by driving the
  // lone king to the edge and bringing its own king near; a side only a minor
  // piece ahead cannot win.
  for (int strong = 0; strong < 2; ++strong) {
    const int weak = strong ^ 1;
    if (p.pieces[weak][PawnT] || p.byColor[weak] != p.pieces[weak][KingT]) continue;
    const int sign = strong == WhiteSide ? 1 : -1;
    const int material = nonPawnMaterial(p, strong);
    if (!p.pieces[strong][PawnT] && material <= 3) ruled = draw = true;
    if (!p.pieces[strong][PawnT] && material == 6 && !p.pieces[strong][BishopT]) {
      ruled = draw = true;  // two knights
    }
    if (material >= 5) {
      ruled = true;
      const int wk = p.kingSquare(weak), sk = p.kingSquare(strong);
      const int edge =
          centerDistance(wk) * 30 +
          (14 - (std::abs(fileOf(wk) - fileOf(sk)) + std::abs(rankOf(wk) - rankOf(sk)))) * 12;
      bonus += sign * (edge + 200);
    }
  }
  if (insufficientMaterial(p)) ruled = draw = true;
  return bonus;
}

int evaluateUncached(const Pos& p) {
  bool ruled = false, draw = false;
  const int bonus = endgameRules(p, ruled, draw);
  if (draw) return 0;
  const int phase = gamePhase(p);
  Sum white, black;
  const int attack = allTerms(p, white, black);
  Score s = white.s;
  s -= black.s;
  s.mg += attack;
  const int score = (s.mg * phase + s.eg * (24 - phase)) / 24 + bonus;
  return p.side == WhiteSide ? score : -score;
}

}  // namespace

bool insufficientMaterial(const Pos& p) {
  if (p.pieces[0][PawnT] | p.pieces[1][PawnT] | p.pieces[0][RookT] | p.pieces[1][RookT] |
      p.pieces[0][QueenT] | p.pieces[1][QueenT]) {
    return false;
  }
  const int minors = popcount(p.pieces[0][KnightT] | p.pieces[1][KnightT] | p.pieces[0][BishopT] |
                              p.pieces[1][BishopT]);
  return minors <= 1;
}

int evaluatePosition(const Pos& p) {
  // The search meets the same positions again and again (transpositions,
  // re-searches, quiescence): a small per-thread cache by key saves most
  // evaluations. The key covers the side to move; the score depends on
  // nothing else the key leaves out.
  struct Slot {
    std::uint64_t key = 0;
    int score = 0;
  };
  thread_local std::vector<Slot> cache(1 << 16);
  Slot& slot = cache[p.key & (cache.size() - 1)];
  if (slot.key == p.key && p.key != 0) return slot.score;
  slot.key = p.key;
  slot.score = evaluateUncached(p);
  return slot.score;
}

std::vector<EvalWeightGroup> evalWeightGroups() {
  std::vector<EvalWeightGroup> groups;
  auto group = [&](const char* name, const Score* first, int count, int rows) {
    const auto offset = reinterpret_cast<const char*>(first) - reinterpret_cast<const char*>(&W);
    groups.push_back({name, static_cast<int>(offset / static_cast<std::ptrdiff_t>(sizeof(Score))),
                      count, rows});
  };
  group("material", W.material, 6, 1);
  group("pst", W.pst[0], 6 * 64, 6);
  group("knightMobility", W.knightMobility, 9, 1);
  group("bishopMobility", W.bishopMobility, 14, 1);
  group("rookMobility", W.rookMobility, 15, 1);
  group("queenMobility", W.queenMobility, 28, 1);
  group("passed", W.passed, 8, 1);
  group("passedBlocked", W.passedBlocked, 8, 1);
  group("passedKing", W.passedKing, 8, 1);
  group("doubled", &W.doubled, 1, 0);
  group("isolated", &W.isolated, 1, 0);
  group("bishopPair", &W.bishopPair, 1, 0);
  group("rookOpen", &W.rookOpen, 1, 0);
  group("rookSemiOpen", &W.rookSemiOpen, 1, 0);
  group("shelter", W.shelter, 4, 1);
  group("shelterOpen", &W.shelterOpen, 1, 0);
  group("shelterHalfOpen", &W.shelterHalfOpen, 1, 0);
  group("pawnThreat", W.pawnThreat, 6, 1);
  group("minorThreat", W.minorThreat, 6, 1);
  group("rookThreat", W.rookThreat, 6, 1);
  group("hanging", &W.hanging, 1, 0);
  group("tempo", &W.tempo, 1, 0);
  return groups;
}

std::vector<std::pair<int, int>> evalWeights() {
  std::vector<std::pair<int, int>> out;
  for (const EvalWeightGroup& g : evalWeightGroups()) {
    const Score* first = reinterpret_cast<const Score*>(reinterpret_cast<const char*>(&W) +
                                                        g.offset * sizeof(Score));
    for (int i = 0; i < g.count; ++i) out.emplace_back(first[i].mg, first[i].eg);
  }
  return out;
}

bool evalTrace(const Pos& p, EvalTrace& out) {
  bool ruled = false, draw = false;
  endgameRules(p, ruled, draw);
  if (ruled) return false;
  out.counts.assign(WeightCount, 0);
  out.phase = gamePhase(p);
  Count white{out.counts.data(), 1}, black{out.counts.data(), -1};
  out.fixedMg = allTerms(p, white, black);
  return true;
}

}  // namespace chess::engine
