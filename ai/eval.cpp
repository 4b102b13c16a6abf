// The levels' evaluation: material and piece-square terms tapered between the
// middlegame and the endgame by the material left, mobility, pawn structure,
// king safety, and the endgame knowledge that a lone king must be driven to
// the edge. Every term is written from White's side and counted for Black
// mirrored; the result is from the side to move's point of view.
#include <algorithm>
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

constexpr Score Material[6] = {S(90, 115),  S(325, 305), S(335, 320),
                               S(470, 530), S(960, 980), S(0, 0)};
constexpr int PhaseWeight[6] = {0, 1, 1, 2, 4, 0};

// Distance of a square from the centre, 0 (d4..e5) to 3 (the rim's corners
// count as 3 too).
constexpr int centerDistance(int sq) {
  const int f = fileOf(sq), r = rankOf(sq);
  const int df = f < 4 ? 3 - f : f - 4;
  const int dr = r < 4 ? 3 - r : r - 4;
  return df > dr ? df : dr;
}

struct Tables {
  Score pst[6][64];  // from White's side, a1 = 0
};

// The piece-square tables, from a few rules rather than 384 typed numbers:
// knights and bishops want the centre, pawns want to advance (the centre ones
// most), rooks the seventh rank, the king shelter in the middlegame and the
// centre in the endgame.
const Tables& pstTables() {
  static const Tables t = [] {
    Tables t{};
    for (int sq = 0; sq < 64; ++sq) {
      const int f = fileOf(sq), r = rankOf(sq), cd = centerDistance(sq);
      const bool centreFile = f == 3 || f == 4;
      const bool rim = f == 0 || f == 7 || r == 0 || r == 7;
      // Pawns.
      if (r > 0 && r < 7) {
        static constexpr int advanceMg[8] = {0, 0, 2, 6, 14, 26, 45, 0};
        static constexpr int advanceEg[8] = {0, 0, 0, 6, 14, 28, 50, 0};
        int mg = advanceMg[r];
        if (centreFile) mg += r == 1 ? -8 : (r == 3 || r == 4 ? 18 : 6);
        if ((f == 2 || f == 5) && (r == 3 || r == 4)) mg += 6;
        t.pst[PawnT][sq] = S(mg, advanceEg[r]);
      }
      t.pst[KnightT][sq] = S(12 - 10 * cd - (rim ? 8 : 0) + (r == 0 ? -6 : 0), 10 - 8 * cd);
      t.pst[BishopT][sq] = S(8 - 5 * cd - (rim ? 5 : 0), 6 - 5 * cd);
      t.pst[RookT][sq] = S((r == 6 ? 16 : 0) + (centreFile && r == 0 ? 6 : 0), r == 6 ? 10 : 0);
      t.pst[QueenT][sq] = S(2 - 2 * cd + (r == 0 ? -2 : 0), 12 - 8 * cd);
      static constexpr int kingHome[8] = {20, 30, 12, -5, 0, 10, 32, 22};
      const int kingMg = r == 0 ? kingHome[f] : r == 1 ? kingHome[f] / 2 - 12 : -25 - 10 * r;
      t.pst[KingT][sq] = S(kingMg, 30 - 14 * cd - (rim ? 6 : 0));
    }
    return t;
  }();
  return t;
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

constexpr Score Doubled = S(-10, -22);
constexpr Score Isolated = S(-12, -14);
constexpr Score PassedMg[8] = {S(0, 0),   S(0, 8),   S(2, 12),   S(8, 22),
                               S(22, 42), S(40, 75), S(65, 120), S(0, 0)};
constexpr Score BishopPair = S(28, 50);
constexpr Score RookOpen = S(26, 10);
constexpr Score RookSemiOpen = S(12, 6);
constexpr int Tempo = 12;

// One side's terms (White's point of view when `us` is White).
Score sideTerms(const Pos& p, int us, int& kingAttack) {
  const int them = us ^ 1;
  const Tables& t = pstTables();
  Score s;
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
  const Bitboard checkSafe = ~p.byColor[us] & ~pawnAttackSet(them, theirPawns);
  const Bitboard knightChecks = knightAttacks(theirKing) & checkSafe;
  const Bitboard diagonalChecks = bishopAttacks(theirKing, p.occupied) & checkSafe;
  const Bitboard straightChecks = rookAttacks(theirKing, p.occupied) & checkSafe;
  int attackers = 0, units = 0;

  for (int type = PawnT; type <= KingT; ++type) {
    Bitboard b = p.pieces[us][type];
    while (b) {
      const int sq = popLsb(b);
      const int rel = us == WhiteSide ? sq : sq ^ 56;
      s += Material[type];
      s += t.pst[type][rel];
      Bitboard att = 0;
      switch (type) {
        case PawnT: {
          const int f = fileOf(sq);
          if (!(ownPawns & adjacentFiles(f))) s += Isolated;
          if (!(passedSpan(us, sq) & theirPawns) &&
              !(passedSpan(us, sq) & fileMask(f) & ownPawns)) {
            const int r = rankOf(rel);
            Score bonus = PassedMg[r];
            const int promo = us == WhiteSide ? 56 + f : f;
            bonus.eg += (distance(theirKing, promo) - distance(p.kingSquare(us), promo)) * r * 2;
            const int stop = us == WhiteSide ? sq + 8 : sq - 8;
            if (p.occupied & bit(stop)) bonus = S(bonus.mg / 2, bonus.eg / 2);
            s += bonus;
          }
          break;
        }
        case KnightT:
          att = knightAttacks(sq);
          s += S(4, 4) * (popcount(att & mobilityArea) - 4);
          units += 2 * popcount(att & kingZone) + 3 * popcount(att & knightChecks);
          attackers += (att & kingZone) != 0;
          break;
        case BishopT:
          att = bishopAttacks(sq, p.occupied ^ p.pieces[us][QueenT]);
          s += S(5, 5) * (popcount(att & mobilityArea) - 6);
          units += 2 * popcount(att & kingZone) + 2 * popcount(att & diagonalChecks);
          attackers += (att & kingZone) != 0;
          break;
        case RookT: {
          att = rookAttacks(sq, p.occupied ^ p.pieces[us][QueenT] ^ p.pieces[us][RookT]);
          s += S(2, 4) * (popcount(att & mobilityArea) - 7);
          units += 3 * popcount(att & kingZone) + 3 * popcount(att & straightChecks);
          attackers += (att & kingZone) != 0;
          const Bitboard file = fileMask(fileOf(sq));
          if (!(file & ownPawns)) s += (file & theirPawns) ? RookSemiOpen : RookOpen;
          break;
        }
        case QueenT:
          att = queenAttacks(sq, p.occupied);
          s += S(1, 2) * (popcount(att & mobilityArea) - 14);
          units +=
              4 * popcount(att & kingZone) + 4 * popcount(att & (diagonalChecks | straightChecks));
          attackers += (att & kingZone) != 0;
          break;
        default:
          break;
      }
    }
  }
  // Doubled pawns, counted once per extra pawn on a file.
  for (int f = 0; f < 8; ++f) {
    const int n = popcount(ownPawns & fileMask(f));
    if (n > 1) s += Doubled * (n - 1);
  }
  if (popcount(p.pieces[us][BishopT]) >= 2) s += BishopPair;

  // Our king's pawn shelter, in the middlegame only: on each of the three
  // files around it, a pawn one rank ahead is whole, two ranks ahead half,
  // none (or farther) a hole, worse when the file is open for their rooks.
  const int k = p.kingSquare(us);
  const int kf = std::clamp(fileOf(k), 1, 6);
  const int kr = us == WhiteSide ? rankOf(k) : 7 - rankOf(k);
  int shelter = 0;
  for (int f = kf - 1; f <= kf + 1; ++f) {
    const Bitboard mine = ownPawns & fileMask(f);
    int best = -24;
    Bitboard m = mine;
    while (m) {
      const int ps = popLsb(m);
      const int pr = us == WhiteSide ? rankOf(ps) : 7 - rankOf(ps);
      if (pr == kr + 1)
        best = 0;
      else if (pr == kr + 2)
        best = std::max(best, -10);
      else if (pr > kr)
        best = std::max(best, -18);
    }
    if (!mine) best -= (theirPawns & fileMask(f)) ? 4 : 14;
    shelter += best;
  }
  s += S(shelter, 0);

  // The attack on their king: many attackers on many squares, and safe
  // checks, grow faster than their sum; without a queen it is a lesser threat.
  kingAttack = 0;
  if (attackers >= 2 || (attackers == 1 && p.pieces[us][QueenT] && units >= 8)) {
    kingAttack = std::min(units * units / 8, 400);
    if (!p.pieces[us][QueenT]) kingAttack /= 3;
  }
  return s;
}

int nonPawnMaterial(const Pos& p, int color) {
  return popcount(p.pieces[color][KnightT]) * 3 + popcount(p.pieces[color][BishopT]) * 3 +
         popcount(p.pieces[color][RookT]) * 5 + popcount(p.pieces[color][QueenT]) * 9;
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

namespace {
int evaluateUncached(const Pos& p);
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

namespace {

int evaluateUncached(const Pos& p) {
  int phase = 0;
  for (int c = 0; c < 2; ++c) {
    for (int type = KnightT; type <= QueenT; ++type) {
      phase += PhaseWeight[type] * popcount(p.pieces[c][type]);
    }
  }
  phase = std::min(phase, 24);

  int attackOnBlack = 0, attackOnWhite = 0;
  Score s = sideTerms(p, WhiteSide, attackOnBlack);
  s -= sideTerms(p, BlackSide, attackOnWhite);
  s.mg += attackOnBlack - attackOnWhite;
  int score = (s.mg * phase + s.eg * (24 - phase)) / 24;

  // Endgames without pawns: a side a rook or more ahead mates by driving the
  // lone king to the edge and bringing its own king near; a side only a minor
  // piece ahead cannot win.
  for (int strong = 0; strong < 2; ++strong) {
    const int weak = strong ^ 1;
    if (p.pieces[weak][PawnT] || p.byColor[weak] != p.pieces[weak][KingT]) continue;
    const int sign = strong == WhiteSide ? 1 : -1;
    const int material = nonPawnMaterial(p, strong);
    if (!p.pieces[strong][PawnT] && material <= 3) return 0;
    if (!p.pieces[strong][PawnT] && material == 6 && !p.pieces[strong][BishopT]) return 0;  // KNN
    if (material >= 5) {
      const int wk = p.kingSquare(weak), sk = p.kingSquare(strong);
      const int edge =
          centerDistance(wk) * 30 +
          (14 - (std::abs(fileOf(wk) - fileOf(sk)) + std::abs(rankOf(wk) - rankOf(sk)))) * 12;
      score += sign * (edge + 200);
    }
  }
  if (insufficientMaterial(p)) return 0;

  const int fromMover = p.side == WhiteSide ? score : -score;
  return fromMover + Tempo;
}

}  // namespace

}  // namespace chess::engine
