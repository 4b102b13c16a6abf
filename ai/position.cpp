/*
 * Holds chess positions as bitboards and does the rule work on them: it converts boards and moves
 * to and from the compact form, finds attacks, pins and checks, generates and filters moves, and
 * plays them. Attack lookups and hash keys come from one shared table set, which fromBoard makes
 * ready before it places a piece, so a position should start there. Moves are generated without
 * regard to the king's safety, then isLegal filters them using pins and checkers worked out once
 * per position. Playing a move returns a changed copy, with the hash key updated by XOR as each
 * piece, right or turn changes.
 */
#include "ai/position.h"

#include <cstdlib>
#include <vector>

namespace chess::engine {

namespace {

// Sliding attacks by walking rays, used to build the magic tables.
Bitboard slowSlide(int sq, Bitboard occ, const int (*dirs)[2]) {
  // Each ray starts one step away from sq, so the square itself is not in the result. The first
  // occupied square on a ray is included whatever its colour, so callers must mask out their own
  // pieces.
  Bitboard out = 0;
  for (int d = 0; d < 4; ++d) {
    int r = rankOf(sq) + dirs[d][0];
    int f = fileOf(sq) + dirs[d][1];
    while (r >= 0 && r < 8 && f >= 0 && f < 8) {
      out |= bit(r * 8 + f);
      if (occ & bit(r * 8 + f)) break;
      r += dirs[d][0];
      f += dirs[d][1];
    }
  }
  return out;
}

constexpr int rookDirs[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
constexpr int bishopDirs[4][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};

using detail::Magic;
using detail::Tables;

// The magic multipliers, found once by this program's own search: sparse
// random numbers (the AND of three SplitMix draws) tried until one maps every
// occupancy subset of the square's mask to a slot holding its attack set.
// Searching at start-up took a sixth of a second; the table build below
// checks every subset again and stops the program if a number is wrong.
constexpr Bitboard rookMagics[64] = {
    0x34800581A0400110ULL, 0x0840004010002000ULL, 0x0080100080200008ULL, 0x0100082007001000ULL,
    0x0200080411A00200ULL, 0x4080040002000180ULL, 0x2180028002000100ULL, 0x11800040F1000080ULL,
    0x88860020810A0040ULL, 0xA800404000201000ULL, 0x880280100080E000ULL, 0x4020801000080080ULL,
    0x420E000806002010ULL, 0x0002000944820010ULL, 0x0004800200010080ULL, 0x8418800240801300ULL,
    0x0040208000400088ULL, 0x1032858040002004ULL, 0x8056490020001101ULL, 0x0008008010000880ULL,
    0xC808010011040900ULL, 0x0002008002040080ULL, 0x0000808001000200ULL, 0x0854060001748405ULL,
    0x0440003180008240ULL, 0x5128200040005008ULL, 0x1220080040100040ULL, 0x0008000880100180ULL,
    0x0802002200100408ULL, 0x9402000404002010ULL, 0x0C07000100040200ULL, 0x200008820001004CULL,
    0x1620004000808000ULL, 0x3450002000404000ULL, 0x0000821002802001ULL, 0x0002861000800800ULL,
    0x8600800400800800ULL, 0x0098040080800200ULL, 0x010A1812240010A9ULL, 0x0081002081000856ULL,
    0x1440004020808009ULL, 0x0080402010044000ULL, 0x1082801422020040ULL, 0x2908090010010020ULL,
    0x2318000400088080ULL, 0x0110020004008080ULL, 0x0890020148840010ULL, 0x00000900508A0004ULL,
    0x084000428002A480ULL, 0x28C0400821158100ULL, 0x1820200810008080ULL, 0x8001810806100080ULL,
    0x0001009008000500ULL, 0x0202010C10082600ULL, 0x8000C21081084400ULL, 0x4300010400408200ULL,
    0x5402630048508001ULL, 0x0000841300402202ULL, 0x1080082001001041ULL, 0x0052090005209001ULL,
    0x30A5000410020801ULL, 0x4082000108100402ULL, 0xC200500092090804ULL, 0x1000024034010882ULL,
};
constexpr Bitboard bishopMagics[64] = {
    0x0042040802024602ULL, 0x8004108C03082000ULL, 0x000414009A020400ULL, 0x0804040084480080ULL,
    0x00440420010104A0ULL, 0x2041010940022026ULL, 0x0008450820500040ULL, 0x1004442088201050ULL,
    0x0F00408404089628ULL, 0x0000A00441504302ULL, 0x003010010A202420ULL, 0x0025880A00200440ULL,
    0x2470045040000242ULL, 0x0000808804408800ULL, 0x0140008424600400ULL, 0x04000200AA080224ULL,
    0xC904022004100240ULL, 0x0204000801840404ULL, 0x0002102404001200ULL, 0x0038001412102000ULL,
    0x8202030402110008ULL, 0x2010200910082008ULL, 0x1002021C01010840ULL, 0xB84250C101080100ULL,
    0x05544000041004CCULL, 0x4248040120012200ULL, 0x00004041040C0086ULL, 0x3821004004004200ULL,
    0x1009001011004002ULL, 0x0208002202020100ULL, 0x4004090000415040ULL, 0x3001021008420888ULL,
    0x0090044518200801ULL, 0x0058044401100144ULL, 0x8064040100108500ULL, 0x0802401008020208ULL,
    0x0012008400420020ULL, 0x0408011100081040ULL, 0x0013064405BA1100ULL, 0x04288C210000808AULL,
    0x0404900412026000ULL, 0x0268884442001000ULL, 0x2941001804014200ULL, 0x4050004010482200ULL,
    0x0402010122000400ULL, 0x0010008108110500ULL, 0x1090900200822040ULL, 0x006801010020020CULL,
    0x0002080202100289ULL, 0xC140404410080812ULL, 0x4018804404041030ULL, 0x6001100084040000ULL,
    0x8C00100510440000ULL, 0x40960822080A1100ULL, 0x002002900A048100ULL, 0x80A0642440404200ULL,
    0x0081008200E00422ULL, 0x8004009088901000ULL, 0x1000780448441004ULL, 0x0014040801048800ULL,
    0x0080340020042400ULL, 0x010000041D682201ULL, 0x8000080210420208ULL, 0x0048100094A50200ULL,
};

// Fills one Magic per square and appends its attack sets to the shared t.slide. A lookup
// multiplies the relevant blockers by the magic number and keeps the top bits as an index into
// that square's stretch of the table.
void initMagics(Tables& t, Magic* magics, const Bitboard* numbers, const int (*dirs)[2]) {
  std::vector<Bitboard> table;
  std::vector<char> used;
  for (int sq = 0; sq < 64; ++sq) {
    // A blocker on the last square of a ray changes nothing, so edges are left out of the mask,
    // except the edge the piece itself stands on. For a rook on square 0 the mask is a2-a7 and
    // b1-g1: 12 bits, a shift of 52 and 4096 slots.
    const Bitboard edges =
        ((0xFFULL | 0xFF00000000000000ULL) & ~(0xFFULL << (rankOf(sq) * 8))) |
        ((0x0101010101010101ULL | 0x8080808080808080ULL) & ~(0x0101010101010101ULL << fileOf(sq)));
    Magic& m = magics[sq];
    m.mask = slowSlide(sq, 0, dirs) & ~edges;
    m.magic = numbers[sq];
    const int bits = popcount(m.mask);
    m.shift = 64 - bits;
    // An offset is kept rather than a pointer because later squares make t.slide grow, which may
    // move its storage.
    m.offset = static_cast<std::uint32_t>(t.slide.size());
    const std::size_t n = std::size_t{1} << bits;
    table.assign(n, 0);
    used.assign(n, 0);
    Bitboard sub = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Bitboard att = slowSlide(sq, sub, dirs);
      const std::size_t idx = (sub * m.magic) >> m.shift;
      // Two subsets may share a slot if their attack sets are equal, as when they differ only
      // behind the first blocker. The separate used flags tell a filled slot from one never
      // written.
      if (used[idx] && table[idx] != att) std::abort();  // a wrong magic number
      used[idx] = 1;
      table[idx] = att;
      // Steps to the next subset of the mask, with the borrow running only through mask bits. For
      // mask 101 in binary the values are 000, 001, 100, 101 and then 000 again, so n steps visit
      // each subset once.
      sub = (sub - m.mask) & m.mask;
    }
    t.slide.insert(t.slide.end(), table.begin(), table.end());
  }
}

const Tables* buildTables() {
  {
    // The entries are built with |=, and unaligned pairs are never written in lineBB and
    // betweenBB, so the code below relies on all of these starting at zero.
    auto* t = new Tables();
    for (int sq = 0; sq < 64; ++sq) {
      const int r = rankOf(sq), f = fileOf(sq);
      // Rank and file are tested separately so that a step off the side of the board is dropped
      // instead of wrapping to the next rank. From h1, file 7 plus 1 is refused, although square 8
      // exists.
      const auto add = [&](Bitboard& b, int dr, int df) {
        const int rr = r + dr, ff = f + df;
        if (rr >= 0 && rr < 8 && ff >= 0 && ff < 8) b |= bit(rr * 8 + ff);
      };
      for (auto [dr, df] :
           {std::pair{1, 2}, {2, 1}, {-1, 2}, {-2, 1}, {1, -2}, {2, -1}, {-1, -2}, {-2, -1}}) {
        add(t->knight[sq], dr, df);
      }
      for (int dr = -1; dr <= 1; ++dr) {
        for (int df = -1; df <= 1; ++df) {
          if (dr || df) add(t->king[sq], dr, df);
        }
      }
      // Only the diagonal captures are stored here; pawn pushes are worked out by shifts in
      // generate.
      add(t->pawn[WhiteSide][sq], 1, -1);
      add(t->pawn[WhiteSide][sq], 1, 1);
      add(t->pawn[BlackSide][sq], -1, -1);
      add(t->pawn[BlackSide][sq], -1, 1);
    }
    // The fixed seed gives the same hash keys in every run. The keys depend on the order of the
    // draws below, so adding or moving a draw changes the ones after it.
    SplitMix rng{0x5EED0F0C4E55ULL};
    initMagics(*t, t->rook, rookMagics, rookDirs);
    initMagics(*t, t->bishop, bishopMagics, bishopDirs);
    for (int a = 0; a < 64; ++a) {
      for (int b = 0; b < 64; ++b) {
        if (a == b) continue;
        // Two different squares share a rook line or a bishop line but never both, so at most one
        // pass of this loop writes the pair.
        for (const auto* dirs : {rookDirs, bishopDirs}) {
          const Bitboard fromA = slowSlide(a, 0, dirs);
          if (!(fromA & bit(b))) continue;
          t->lineBB[a][b] = (fromA & slowSlide(b, 0, dirs)) | bit(a) | bit(b);
          // Each slide stops at the other square, so the two overlap only on the squares strictly
          // between. For a1 and d1 that is b1 and c1; for neighbours it is empty.
          t->betweenBB[a][b] = slowSlide(a, bit(b), dirs) & slowSlide(b, bit(a), dirs);
        }
      }
    }
    // lineBB above is the intersection of both stars: trim it to the one line.
    for (int a = 0; a < 64; ++a) {
      for (int b = 0; b < 64; ++b) {
        // A non-zero entry marks a pair that shares a line. The others stay zero, which
        // lineThrough users read as no common line.
        if (!t->lineBB[a][b]) continue;
        // Reduces the direction from a to b to a step of -1, 0 or 1 on each axis. Walking it both
        // ways from a carries the line past b to the edges of the board.
        const int dr = (rankOf(b) > rankOf(a)) - (rankOf(b) < rankOf(a));
        const int df = (fileOf(b) > fileOf(a)) - (fileOf(b) < fileOf(a));
        Bitboard line = bit(a);
        for (int s : {1, -1}) {
          int r = rankOf(a) + s * dr, f = fileOf(a) + s * df;
          while (r >= 0 && r < 8 && f >= 0 && f < 8) {
            line |= bit(r * 8 + f);
            r += s * dr;
            f += s * df;
          }
        }
        t->lineBB[a][b] = line;
      }
    }
    for (auto& byPiece : t->keys.piece) {
      for (auto& k : byPiece) k = rng.next();
    }
    t->keys.blackToMove = rng.next();
    std::uint64_t rightKey[4];
    for (auto& k : rightKey) k = rng.next();
    // One key per set of rights, made by XOR of the keys of the single rights: index 5 is
    // rightKey[0] ^ rightKey[2]. Index 0 is zero, so a position without rights adds nothing to the
    // hash.
    for (int i = 0; i < 16; ++i) {
      t->keys.castling[i] = 0;
      for (int b = 0; b < 4; ++b) {
        if (i & (1 << b)) t->keys.castling[i] ^= rightKey[b];
      }
    }
    for (auto& k : t->keys.epFile) k = rng.next();
    return t;
  }
}

// The castling rights that survive a move touching `sq` (from or to).
constexpr std::array<int, 64> castleMask = [] {
  std::array<int, 64> m{};
  for (int& x : m) x = 15;
  // A rook's home square loses its right when the rook leaves and also when it is captured there,
  // since makeMove applies this mask to both ends of the move.
  m[0] = 15 & ~WhiteOOO;
  m[7] = 15 & ~WhiteOO;
  m[4] = 15 & ~(WhiteOO | WhiteOOO);
  m[56] = 15 & ~BlackOOO;
  m[63] = 15 & ~BlackOO;
  m[60] = 15 & ~(BlackOO | BlackOOO);
  return m;
}();

// Keeps the bitboards, the board array and the key in step. The square must be empty, because the
// bits of a piece already there would stay set. The piece code is type + 6 * color, so type 3 of
// colour 1 is 9, and 12 means empty.
void putPiece(Pos& p, int color, int type, int sq) {
  p.pieces[color][type] |= bit(sq);
  p.byColor[color] |= bit(sq);
  p.occupied |= bit(sq);
  p.board[sq] = static_cast<std::uint8_t>(type + 6 * color);
  p.key ^= zobrist().piece[type + 6 * color][sq];
}

// The square must hold a piece: the empty code 12 would give colour 2, beyond the two sides. The
// XOR here is the same one putPiece made, so it cancels that piece's share of the key.
void removePiece(Pos& p, int sq) {
  const int pc = p.board[sq];
  const int color = pc / 6, type = pc % 6;
  p.pieces[color][type] &= ~bit(sq);
  p.byColor[color] &= ~bit(sq);
  p.occupied &= ~bit(sq);
  p.board[sq] = 12;
  p.key ^= zobrist().piece[pc][sq];
}

// Sets the en passant square after a double push only when a pawn of the side
// now to move could take there, so that the key of a position does not depend
// on a capture nobody can make (repetitions would be missed otherwise).
void setEnPassant(Pos& p, int sq) {
  // Looks backwards from sq: the squares a pawn of the other side would attack from there are the
  // ones from which the side to move could take. After e2e4 the square is e3, and a black pawn
  // must stand on d4 or f4. p.side must already be the side to move, and no older en passant key
  // may still be in p.key.
  if (pawnAttacks(p.side ^ 1, sq) & p.pieces[p.side][PawnT]) {
    p.epSquare = sq;
    p.key ^= zobrist().epFile[fileOf(sq)];
  }
}

}  // namespace

std::atomic<const detail::Tables*> detail::tables{nullptr};

// If several threads arrive at once, the language lets one run the build while the others wait.
// Later calls just store the same pointer again.
void initTables() {
  // Built once for the process and never freed: every search may use it.
  static const Tables* const built = buildTables();
  detail::tables.store(built, std::memory_order_relaxed);
}

// The order matters: the tables must exist before putPiece reads the keys, the pieces must stand
// before the castling and en passant tests look at them, and the side must be set before
// setEnPassant.
Pos fromBoard(const Board& b, std::int64_t sideToMove, std::int64_t halfmoveClock) {
  initTables();
  Pos p;
  p.board.fill(12);
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 8; ++col) {
      const Square& s = b.Grid[row][col];
      if (s.Piece < Pawn || s.Piece > King) continue;
      // The grid counts rows from the top and the squares here count ranks from the bottom, so row
      // 7, column 4 becomes square 4 (e1) and row 0, column 4 becomes 60 (e8).
      putPiece(p, s.Color == White ? WhiteSide : BlackSide, static_cast<int>(s.Piece - 1),
               (7 - row) * 8 + col);
    }
  }
  const auto at = [&](int sq, int color, int type) { return p.board[sq] == type + 6 * color; };
  // A right is kept only if king and rook really stand at home. The move generator trusts the flag
  // and does not look for the rook, and makeMove would then move a piece that is not there.
  if (b.Castling.WhiteKingSide && at(4, WhiteSide, KingT) && at(7, WhiteSide, RookT))
    p.castling |= WhiteOO;
  if (b.Castling.WhiteQueenSide && at(4, WhiteSide, KingT) && at(0, WhiteSide, RookT))
    p.castling |= WhiteOOO;
  if (b.Castling.BlackKingSide && at(60, BlackSide, KingT) && at(63, BlackSide, RookT))
    p.castling |= BlackOO;
  if (b.Castling.BlackQueenSide && at(60, BlackSide, KingT) && at(56, BlackSide, RookT))
    p.castling |= BlackOOO;
  p.key ^= zobrist().castling[p.castling];
  // Any value other than Black is taken as White to move.
  p.side = sideToMove == Black ? BlackSide : WhiteSide;
  if (p.side == BlackSide) p.key ^= zobrist().blackToMove;
  if (b.EnPassantTarget) {
    setEnPassant(p, static_cast<int>((7 - b.EnPassantTarget->Row) * 8 + b.EnPassantTarget->Col));
  }
  p.halfmoveClock = static_cast<int>(halfmoveClock);
  return p;
}

// Flips rows to ranks as fromBoard does. A promotion value outside 0 to 6, or one naming a pawn or
// king, becomes 0, which means no promotion.
Move16 fromMove(const Move& m) {
  static constexpr int promoType[7] = {0, 0, KnightT, BishopT, RookT, QueenT, 0};
  const int promo = m.Promotion >= 0 && m.Promotion <= 6 ? promoType[m.Promotion] : 0;
  return makeMove(static_cast<int>((7 - m.From.Row) * 8 + m.From.Col),
                  static_cast<int>((7 - m.To.Row) * 8 + m.To.Col), promo);
}

// The reverse of fromMove: square 12 has rank 1 and file 4, so it becomes row 6, column 4. The
// added 1 undoes the shift between the two piece numberings.
Move toMove(Move16 m) {
  Move out;
  out.From = {7 - rankOf(moveFrom(m)), fileOf(moveFrom(m))};
  out.To = {7 - rankOf(moveTo(m)), fileOf(moveTo(m))};
  out.Promotion = movePromo(m) ? movePromo(m) + 1 : 0;
  return out;
}

std::string moveText(Move16 m) {
  if (m == NoMove) return "0000";
  return MoveToAlgebraic(toMove(m));
}

// Finds attackers of both colours by looking outward from sq as each kind of piece. Pawns need the
// colours swapped: white pawns that hit sq stand where a black pawn on sq would attack. Only the
// sliders heed occ, and pieces come from p, so a caller that takes a piece out of occ must also
// mask it from the result.
Bitboard attackersTo(const Pos& p, int sq, Bitboard occ) {
  const Bitboard bq =
      p.pieces[0][BishopT] | p.pieces[1][BishopT] | p.pieces[0][QueenT] | p.pieces[1][QueenT];
  const Bitboard rq =
      p.pieces[0][RookT] | p.pieces[1][RookT] | p.pieces[0][QueenT] | p.pieces[1][QueenT];
  return (pawnAttacks(BlackSide, sq) & p.pieces[WhiteSide][PawnT]) |
         (pawnAttacks(WhiteSide, sq) & p.pieces[BlackSide][PawnT]) |
         (knightAttacks(sq) & (p.pieces[0][KnightT] | p.pieces[1][KnightT])) |
         (kingAttacks(sq) & (p.pieces[0][KingT] | p.pieces[1][KingT])) |
         (bishopAttacks(sq, occ) & bq) | (rookAttacks(sq, occ) & rq);
}

// Works like attackersTo for one side and the real occupancy, but stops at the first hit, with the
// slider lookups last.
bool squareAttacked(const Pos& p, int sq, int by) {
  const Bitboard* pc = p.pieces[by];
  return (pawnAttacks(by ^ 1, sq) & pc[PawnT]) || (knightAttacks(sq) & pc[KnightT]) ||
         (kingAttacks(sq) & pc[KingT]) ||
         (bishopAttacks(sq, p.occupied) & (pc[BishopT] | pc[QueenT])) ||
         (rookAttacks(sq, p.occupied) & (pc[RookT] | pc[QueenT]));
}

bool inCheck(const Pos& p) {
  return squareAttacked(p, p.kingSquare(p.side), p.side ^ 1);
}

// Finds own pieces that shield the king from a slider. The attacks are taken from the king on an
// empty board, so they find every enemy slider on a matching line, however many pieces stand
// between.
Bitboard pinnedPieces(const Pos& p) {
  const int us = p.side, them = us ^ 1;
  const int k = p.kingSquare(us);
  Bitboard snipers = (rookAttacks(k, 0) & (p.pieces[them][RookT] | p.pieces[them][QueenT])) |
                     (bishopAttacks(k, 0) & (p.pieces[them][BishopT] | p.pieces[them][QueenT]));
  Bitboard pinned = 0;
  while (snipers) {
    const int s = popLsb(snipers);
    const Bitboard b = between(k, s) & p.occupied;
    // Exactly one piece may stand between, and it must be ours. b & (b - 1) clears the lowest bit,
    // so it is zero for a single blocker: 0100 gives 0, while 0110 leaves 0100. An empty b means
    // the slider gives check, not a pin.
    if (b && !(b & (b - 1)) && (b & p.byColor[us])) pinned |= b;
  }
  return pinned;
}

namespace {

// Generates moves that may still leave the king in check; isLegal sorts those out. The captures
// mode also yields pushes that promote to a queen, but leaves out underpromotions by push, quiet
// moves and castling.
template <bool CapturesOnly>
void generate(const Pos& p, MoveList& out) {
  const int us = p.side, them = us ^ 1;
  const Bitboard own = p.byColor[us], enemy = p.byColor[them], occ = p.occupied;
  const Bitboard targets = CapturesOnly ? enemy : ~own;

  // Pawns.
  const Bitboard pawns = p.pieces[us][PawnT];
  const int up = us == WhiteSide ? 8 : -8;
  const Bitboard promoRank = us == WhiteSide ? 0xFF00000000000000ULL : 0xFFULL;
  // A pawn standing here after a single step came from its starting rank, so it may step once
  // more. This also ensures the square jumped over was empty: e2 (12) to e3 (20), then e4 (28).
  const Bitboard thirdRank = us == WhiteSide ? 0xFF0000ULL : 0xFF0000000000ULL;
  const auto shiftUp = [&](Bitboard b) { return us == WhiteSide ? b << 8 : b >> 8; };
  const auto addPromos = [&](int from, int to) {
    out.push(makeMove(from, to, QueenT));
    if (!CapturesOnly) {
      out.push(makeMove(from, to, RookT));
      out.push(makeMove(from, to, BishopT));
      out.push(makeMove(from, to, KnightT));
    }
  };
  Bitboard single = shiftUp(pawns) & ~occ;
  Bitboard promoPush = single & promoRank;
  // Runs in both modes, since a new queen changes the material much as a capture does.
  while (promoPush) {
    const int to = popLsb(promoPush);
    addPromos(to - up, to);
  }
  if (!CapturesOnly) {
    Bitboard quiet = single & ~promoRank;
    Bitboard dbl = shiftUp(single & thirdRank) & ~occ;
    while (quiet) {
      const int to = popLsb(quiet);
      out.push(makeMove(to - up, to));
    }
    while (dbl) {
      const int to = popLsb(dbl);
      out.push(makeMove(to - 2 * up, to));
    }
  }
  Bitboard pw = pawns;
  while (pw) {
    const int from = popLsb(pw);
    Bitboard caps = pawnAttacks(us, from) & enemy;
    while (caps) {
      const int to = popLsb(caps);
      if (bit(to) & promoRank) {
        out.push(makeMove(from, to, QueenT));
        out.push(makeMove(from, to, RookT));
        out.push(makeMove(from, to, BishopT));
        out.push(makeMove(from, to, KnightT));
      } else {
        out.push(makeMove(from, to));
      }
    }
    // The en passant square is empty and so never part of enemy; it needs its own test, in both
    // modes.
    if (p.epSquare != NoSquare && (pawnAttacks(us, from) & bit(p.epSquare))) {
      out.push(makeMove(from, p.epSquare));
    }
  }

  // Pieces.
  const auto addAll = [&](int from, Bitboard att) {
    att &= targets;
    while (att) out.push(makeMove(from, popLsb(att)));
  };
  Bitboard b = p.pieces[us][KnightT];
  while (b) {
    const int s = popLsb(b);
    addAll(s, knightAttacks(s));
  }
  b = p.pieces[us][BishopT];
  while (b) {
    const int s = popLsb(b);
    addAll(s, bishopAttacks(s, occ));
  }
  b = p.pieces[us][RookT];
  while (b) {
    const int s = popLsb(b);
    addAll(s, rookAttacks(s, occ));
  }
  b = p.pieces[us][QueenT];
  while (b) {
    const int s = popLsb(b);
    addAll(s, queenAttacks(s, occ));
  }
  const int k = p.kingSquare(us);
  addAll(k, kingAttacks(k));

  // Castling: the squares between empty, and the king neither starts on,
  // crosses nor lands on an attacked square (b1/b8 need only be empty).
  if (!CapturesOnly && p.castling) {
    const int base = us == WhiteSide ? 0 : 56;
    const int oo = us == WhiteSide ? WhiteOO : BlackOO;
    const int ooo = us == WhiteSide ? WhiteOOO : BlackOOO;
    if ((p.castling & oo) && !(occ & (bit(base + 5) | bit(base + 6))) &&
        !squareAttacked(p, base + 4, them) && !squareAttacked(p, base + 5, them) &&
        !squareAttacked(p, base + 6, them)) {
      out.push(makeMove(base + 4, base + 6));
    }
    if ((p.castling & ooo) && !(occ & (bit(base + 1) | bit(base + 2) | bit(base + 3))) &&
        !squareAttacked(p, base + 4, them) && !squareAttacked(p, base + 3, them) &&
        !squareAttacked(p, base + 2, them)) {
      out.push(makeMove(base + 4, base + 2));
    }
  }
}

}  // namespace

void generateMoves(const Pos& p, MoveList& out) {
  generate<false>(p, out);
}
void generateCaptures(const Pos& p, MoveList& out) {
  generate<true>(p, out);
}

// Expects a pseudo-legal move of p, with pinned and checkers computed for the same position. It
// answers without playing the move.
bool isLegal(const Pos& p, Move16 m, Bitboard pinned, Bitboard checkers) {
  const int us = p.side, them = us ^ 1;
  const int from = moveFrom(m), to = moveTo(m);
  const int k = p.kingSquare(us);
  const int type = p.typeOn(from);
  if (type == KingT) {
    // Castling was checked when generated; any other king move must land on
    // a square not attacked once the king has left its own.
    if (to - from == 2 || from - to == 2) return true;
    // With the king still in the occupancy, it would shield the square behind it: a king on e2
    // attacked by a rook on e8 would seem safe on e1.
    const Bitboard occ = p.occupied ^ bit(from);
    const Bitboard* pc = p.pieces[them];
    return !((pawnAttacks(us, to) & pc[PawnT]) || (knightAttacks(to) & pc[KnightT]) ||
             (kingAttacks(to) & pc[KingT]) ||
             (bishopAttacks(to, occ) & (pc[BishopT] | pc[QueenT])) ||
             (rookAttacks(to, occ) & (pc[RookT] | pc[QueenT])));
  }
  if (type == PawnT && to == p.epSquare) {
    // En passant removes two pieces from one line: test the result directly.
    const int capSq = to + (us == WhiteSide ? -8 : 8);
    // With king a5, pawn b5, enemy pawn c5 and enemy rook h5, neither pawn counts as pinned, yet
    // taking en passant clears both from the rank. The sliders are therefore looked up again on
    // the occupancy after the capture; a check by another piece is caught through checkers, where
    // only the captured pawn is excused.
    const Bitboard occ = (p.occupied ^ bit(from) ^ bit(capSq)) | bit(to);
    const Bitboard* pc = p.pieces[them];
    return !(bishopAttacks(k, occ) & (pc[BishopT] | pc[QueenT])) &&
           !(rookAttacks(k, occ) & (pc[RookT] | pc[QueenT])) && !(checkers & ~bit(capSq));
  }
  if (checkers) {
    // Two checkers cannot both be met by one move of another piece, so only the king may move.
    if (checkers & (checkers - 1)) return false;
    const int c = lsb(checkers);
    // Against a single check the move must capture the checker or land between it and the king.
    // For a knight or a neighbouring piece nothing lies between, so only the capture remains.
    if (!((between(k, c) | checkers) & bit(to))) return false;
  }
  // A pinned piece may still move along the line through its king, up to and including the capture
  // of the pinner. In check this test applies on top of the one above.
  return !(pinned & bit(from)) || (lineThrough(k, from) & bit(to));
}

// Adds to out without clearing it. Pins and checkers are the same for all moves of a position, so
// they are computed once before the loop.
void generateLegal(const Pos& p, MoveList& out) {
  MoveList pseudo;
  generateMoves(p, pseudo);
  const Bitboard pinned = pinnedPieces(p);
  const Bitboard checkers =
      attackersTo(p, p.kingSquare(p.side), p.occupied) & p.byColor[p.side ^ 1];
  for (Move16 m : pseudo) {
    if (isLegal(p, m, pinned, checkers)) out.push(m);
  }
}

// For a move that may not have been generated from this position. The cheap test of the moving
// piece comes before the full generation, and a true result still says nothing about the king's
// safety.
bool isPseudoLegal(const Pos& p, Move16 m) {
  if (m == NoMove) return false;
  const int from = moveFrom(m);
  if (p.pieceOn(from) == 12 || p.pieceOn(from) / 6 != p.side) return false;
  MoveList list;
  generateMoves(p, list);
  for (Move16 x : list) {
    if (x == m) return true;
  }
  return false;
}

// The en passant target square is empty, hence the second test. A promotion by push is not a
// capture here, though generateCaptures returns it.
bool isCapture(const Pos& p, Move16 m) {
  return p.pieceOn(moveTo(m)) != 12 || (p.typeOn(moveFrom(m)) == PawnT && moveTo(m) == p.epSquare);
}

// Works on a copy and leaves p as it was, so going back needs no undo step. The move is not
// checked: from must hold a piece of the side to move.
Pos makeMove(const Pos& p, Move16 m) {
  Pos n = p;
  const int us = p.side, them = us ^ 1;
  const int from = moveFrom(m), to = moveTo(m), promo = movePromo(m);
  const int type = p.typeOn(from);
  // The right to take en passant lasts one move, so it goes out of the key first. Later code must
  // read p.epSquare, as the copy no longer has it.
  if (n.epSquare != NoSquare) {
    n.key ^= zobrist().epFile[fileOf(n.epSquare)];
    n.epSquare = NoSquare;
  }
  ++n.halfmoveClock;
  if (p.pieceOn(to) != 12) {
    // The captured piece must go before the mover arrives, because putPiece does not clear what
    // was on the square.
    removePiece(n, to);
    n.halfmoveClock = 0;
  }
  removePiece(n, from);
  if (type == PawnT) {
    n.halfmoveClock = 0;
    if (to == p.epSquare) removePiece(n, to + (us == WhiteSide ? -8 : 8));
    putPiece(n, us, promo ? promo : PawnT, to);
    // Only a double push changes the square by 16; the midpoint is the square passed over, such as
    // (12 + 28) / 2 = 20.
    if (to - from == 16 || from - to == 16) {
      n.side = them;  // setEnPassant asks about the side now to move
      setEnPassant(n, (from + to) / 2);
      n.side = us;
    }
  } else {
    putPiece(n, us, type, to);
    if (type == KingT && (to - from == 2 || from - to == 2)) {
      // The king's move implies the rook's: for 4 to 6 the rook goes from 7 to 5, for 4 to 2 from
      // 0 to 3. The same offsets serve Black from 60.
      const int rookFrom = to > from ? from + 3 : from - 4;
      const int rookTo = to > from ? from + 1 : from - 1;
      removePiece(n, rookFrom);
      putPiece(n, us, RookT, rookTo);
    }
  }
  const int rights = n.castling & castleMask[from] & castleMask[to];
  if (rights != n.castling) {
    // XORs the old set of rights out of the key and the new set in, which works because each set
    // has its own combined key.
    n.key ^= zobrist().castling[n.castling] ^ zobrist().castling[rights];
    n.castling = rights;
  }
  n.side = them;
  // The same key is toggled on every move, so it is present exactly when Black is to move.
  n.key ^= zobrist().blackToMove;
  return n;
}

// Passes the turn without moving a piece. The en passant square must go too, since it belonged to
// the side that passes. Whether that side is in check is not tested here.
Pos makeNullMove(const Pos& p) {
  Pos n = p;
  if (n.epSquare != NoSquare) {
    n.key ^= zobrist().epFile[fileOf(n.epSquare)];
    n.epSquare = NoSquare;
  }
  ++n.halfmoveClock;
  n.side ^= 1;
  n.key ^= zobrist().blackToMove;
  return n;
}

// Counts the move sequences of the given length, which checks the generator against known totals:
// the starting position gives 20 at depth 1 and 400 at depth 2. At depth 1 the list size is the
// answer, so the last moves need not be played; depth 0 or less counts as 1.
std::uint64_t perft(const Pos& p, int depth) {
  MoveList list;
  generateLegal(p, list);
  if (depth <= 1) return depth <= 0 ? 1 : static_cast<std::uint64_t>(list.size);
  std::uint64_t n = 0;
  for (Move16 m : list) n += perft(makeMove(p, m), depth - 1);
  return n;
}

}  // namespace chess::engine
