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
  Score shelter[4];       // per file by the king: own pawn one rank ahead, two, farther, none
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
// clang-format off
constexpr Weights W = {
    .material = {S(73, 112), S(344, 308), S(355, 322), S(485, 532), S(956, 961), S(0, 0)},
    .pst = {{S(0, 0), S(0, 0), S(0, 0), S(0, 0), S(0, 0), S(0, 0), S(0, 0), S(0, 0),
             S(-8, -7), S(2, 4), S(6, 8), S(-12, -10), S(-12, -10), S(6, 8), S(2, 4), S(-8, -7),
             S(9, -5), S(0, -6), S(12, -1), S(0, 5), S(0, 5), S(12, -1), S(0, -6), S(9, -5),
             S(5, 6), S(-4, 1), S(18, -4), S(25, 5), S(25, 5), S(18, -4), S(-4, 1), S(5, 6),
             S(5, 23), S(10, 8), S(14, 7), S(30, 12), S(30, 12), S(14, 7), S(10, 8), S(5, 23),
             S(28, 35), S(30, 33), S(26, 29), S(34, 33), S(34, 33), S(26, 29), S(30, 33), S(28, 35),
             S(47, 55), S(47, 55), S(45, 48), S(52, 52), S(52, 52), S(45, 48), S(47, 55), S(47, 55),
             S(0, 0), S(0, 0), S(0, 0), S(0, 0), S(0, 0), S(0, 0), S(0, 0), S(0, 0)},
            {S(-33, -18), S(-27, -13), S(-30, -12), S(-33, -16), S(-33, -16), S(-30, -12), S(-27, -13), S(-33, -18),
             S(-26, -12), S(-5, -6), S(-8, -11), S(-3, 1), S(-3, 1), S(-8, -11), S(-5, -6), S(-26, -12),
             S(-41, -15), S(-3, -4), S(-8, 6), S(8, 2), S(8, 2), S(-8, 6), S(-3, -4), S(-41, -15),
             S(-16, -12), S(-7, -8), S(5, 2), S(3, 6), S(3, 6), S(5, 2), S(-7, -8), S(-16, -12),
             S(-20, -13), S(-8, -4), S(1, 4), S(10, 8), S(10, 8), S(1, 4), S(-8, -4), S(-20, -13),
             S(-26, -14), S(-5, -5), S(3, 6), S(2, 0), S(2, 0), S(3, 6), S(-5, -5), S(-26, -14),
             S(-28, -15), S(-7, -4), S(-7, -6), S(-7, -5), S(-7, -5), S(-7, -6), S(-7, -4), S(-28, -15),
             S(-27, -16), S(-26, -14), S(-26, -15), S(-26, -16), S(-26, -16), S(-26, -15), S(-26, -14), S(-27, -16)},
            {S(-16, -12), S(-13, -11), S(-17, -12), S(-15, -10), S(-15, -10), S(-17, -12), S(-13, -11), S(-16, -12),
             S(-13, -10), S(10, 0), S(-8, -10), S(5, -6), S(5, -6), S(-8, -10), S(10, 0), S(-13, -10),
             S(-12, -9), S(-2, -2), S(2, 1), S(-4, 6), S(-4, 6), S(2, 1), S(-2, -2), S(-12, -9),
             S(-12, -11), S(2, -2), S(-1, 1), S(12, -1), S(12, -1), S(-1, 1), S(2, -2), S(-12, -11),
             S(-8, -9), S(0, -1), S(4, 0), S(5, 7), S(5, 7), S(4, 0), S(0, -1), S(-8, -9),
             S(-7, -6), S(2, -2), S(2, 3), S(3, -1), S(3, -1), S(2, 3), S(2, -2), S(-7, -6),
             S(-14, -10), S(-2, -3), S(-1, -4), S(-2, -1), S(-2, -1), S(-1, -4), S(-2, -3), S(-14, -10),
             S(-10, -5), S(-13, -9), S(-11, -8), S(-13, -9), S(-13, -9), S(-11, -8), S(-13, -9), S(-10, -5)},
            {S(-8, -3), S(1, 1), S(12, -3), S(13, -1), S(13, -1), S(12, -3), S(1, 1), S(-8, -3),
             S(-24, -8), S(-6, -5), S(-5, -5), S(8, 2), S(8, 2), S(-5, -5), S(-6, -5), S(-24, -8),
             S(2, -1), S(4, 1), S(-1, 0), S(-1, 2), S(-1, 2), S(-1, 0), S(4, 1), S(2, -1),
             S(-1, -2), S(-1, -2), S(-3, 0), S(4, 2), S(4, 2), S(-3, 0), S(-1, -2), S(-1, -2),
             S(-3, 0), S(-1, -1), S(4, 2), S(3, 0), S(3, 0), S(4, 2), S(-1, -1), S(-3, 0),
             S(-2, -2), S(2, 1), S(2, 2), S(0, -2), S(0, -2), S(2, 2), S(2, 1), S(-2, -2),
             S(19, 12), S(17, 11), S(16, 12), S(18, 13), S(18, 13), S(16, 12), S(17, 11), S(19, 12),
             S(2, 5), S(1, 4), S(1, 2), S(1, 3), S(1, 3), S(1, 2), S(1, 4), S(2, 5)},
            {S(-6, -13), S(-6, -12), S(-6, -13), S(-4, -14), S(-4, -14), S(-6, -13), S(-6, -12), S(-6, -13),
             S(-3, -13), S(1, -4), S(-3, -6), S(7, -3), S(7, -3), S(-3, -6), S(1, -4), S(-3, -13),
             S(-3, -12), S(-1, -4), S(-9, 4), S(1, 5), S(1, 5), S(-9, 4), S(-1, -4), S(-3, -12),
             S(0, -11), S(-1, -4), S(1, 4), S(-1, 12), S(-1, 12), S(1, 4), S(-1, -4), S(0, -11),
             S(-7, -13), S(-2, -3), S(-3, 3), S(-3, 10), S(-3, 10), S(-3, 3), S(-2, -3), S(-7, -13),
             S(-4, -11), S(1, -4), S(-2, 3), S(-2, 3), S(-2, 3), S(-2, 3), S(1, -4), S(-4, -11),
             S(-4, -12), S(-1, -5), S(-1, -3), S(-3, -5), S(-3, -5), S(-1, -3), S(-1, -5), S(-4, -12),
             S(-4, -12), S(-4, -12), S(-3, -12), S(-6, -14), S(-6, -14), S(-3, -12), S(-4, -12), S(-4, -12)},
            {S(15, -20), S(35, -17), S(8, -16), S(-1, -15), S(4, -15), S(6, -16), S(37, -17), S(17, -20),
             S(-1, -13), S(3, -1), S(-1, 7), S(-22, 3), S(-20, 3), S(-2, 7), S(4, -1), S(0, -13),
             S(-45, -14), S(-44, 6), S(-43, 20), S(-43, 19), S(-43, 19), S(-43, 20), S(-44, 6), S(-45, -14),
             S(-55, -17), S(-54, 2), S(-55, 18), S(-58, 18), S(-58, 18), S(-55, 18), S(-54, 2), S(-55, -17),
             S(-65, -17), S(-65, 4), S(-64, 18), S(-69, 10), S(-69, 10), S(-64, 18), S(-65, 4), S(-65, -17),
             S(-75, -17), S(-75, 3), S(-75, 16), S(-76, 12), S(-76, 12), S(-75, 16), S(-75, 3), S(-75, -17),
             S(-85, -17), S(-84, 4), S(-85, 1), S(-85, 2), S(-85, 2), S(-85, 1), S(-84, 4), S(-85, -17),
             S(-95, -17), S(-95, -17), S(-95, -18), S(-95, -20), S(-95, -20), S(-95, -18), S(-95, -17), S(-95, -17)}},
    .knightMobility = {S(-30, -19), S(-12, -17), S(-3, -8), S(4, -6), S(4, 13), S(10, 13), S(17, 17), S(18, 11),
             S(10, 0)},
    .bishopMobility = {S(-43, -35), S(-19, -28), S(-11, -24), S(-7, -17), S(-12, -3), S(0, -3), S(6, 10), S(3, 8),
             S(17, 13), S(15, 21), S(15, 13), S(22, 27), S(29, 27), S(33, 26)},
    .rookMobility = {S(-35, -33), S(-19, -40), S(-16, -21), S(-8, -24), S(3, -17), S(1, -2), S(11, 1), S(2, 6),
             S(10, 14), S(10, 16), S(4, 22), S(10, 20), S(13, 25), S(16, 29), S(15, 1)},
    .queenMobility = {S(-13, -28), S(-9, -26), S(-11, -25), S(-13, -22), S(-14, -21), S(-10, -21), S(-8, -17), S(-8, -15),
             S(-1, -8), S(-1, -6), S(-3, -10), S(-4, -6), S(-2, -3), S(-2, -1), S(-2, 0), S(-2, 0),
             S(3, 4), S(3, 4), S(7, 8), S(5, 10), S(5, 10), S(5, 10), S(8, 14), S(8, 16),
             S(10, 18), S(10, 20), S(12, 23), S(13, 25)},
    .passed = {S(0, 0), S(-2, 12), S(-2, 17), S(12, 42), S(25, 72), S(47, 102), S(72, 135), S(0, 0)},
    .passedBlocked = {S(0, 0), S(0, 7), S(0, 1), S(9, 22), S(16, 36), S(25, 48), S(35, 65), S(0, 0)},
    .passedKing = {S(0, 0), S(6, -3), S(0, 5), S(7, 7), S(2, 10), S(-6, 21), S(-11, 24), S(0, 14)},
    .doubled = S(-5, -17),
    .isolated = S(-13, -10),
    .bishopPair = S(39, 40),
    .rookOpen = S(32, 7),
    .rookSemiOpen = S(12, 5),
    .shelter = {S(-6, -10), S(-3, -7), S(-23, -4), S(-20, 14)},
    .shelterOpen = S(-20, -16),
    .shelterHalfOpen = S(-17, -1),
    .pawnThreat = {S(0, 0), S(25, 5), S(13, 7), S(3, 2), S(6, 0), S(0, 0)},
    .minorThreat = {S(0, 0), S(9, 2), S(9, 7), S(9, 2), S(10, 2), S(0, 0)},
    .rookThreat = {S(0, 0), S(8, 8), S(11, 10), S(0, 0), S(8, 3), S(0, 0)},
    .hanging = S(14, 19),
    .tempo = S(9, 4),
};
// clang-format on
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
          const Bitboard span = passedSpan(us, sq);
          if (!(span & theirPawns) && !(span & fileMask(f) & ownPawns)) {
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
  const Bitboard pieces = p.byColor[them] & ~p.pieces[them][KingT] & ~p.pieces[them][PawnT];
  // Most positions have no threat at all: skip the counting then.
  if (pieces & (ours.pawns | ours.minors | ours.rooks)) {
    for (int type = KnightT; type <= QueenT; ++type) {
      const Bitboard b = p.pieces[them][type];
      if (const Bitboard x = b & ours.pawns) acc.add(W.pawnThreat[type], popcount(x));
      if (const Bitboard x = b & ours.minors) acc.add(W.minorThreat[type], popcount(x));
      if (const Bitboard x = b & ours.rooks) acc.add(W.rookThreat[type], popcount(x));
    }
  }
  const Bitboard hanging = p.byColor[them] & ~p.pieces[them][KingT] & ours.all & ~theirs.all;
  if (hanging) acc.add(W.hanging, popcount(hanging));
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
    groups.push_back(
        {name, static_cast<int>(offset / static_cast<std::ptrdiff_t>(sizeof(Score))), count, rows});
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
