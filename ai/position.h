// The search's own position: bitboards, a piece on each square, Zobrist keys,
// and copy-make move application. Private to ai/: the rest of the program
// speaks in Board and Move, which fromBoard and toMove / fromMove translate.
//
// Squares here are numbered a1 = 0 .. h8 = 63 (rank * 8 + file), so that a
// pawn push is +8 for White; the rules engine's rows run the other way.
//
// A Pos is a plain value (about 200 bytes): the search copies it to make a
// move and throws the copy away to take it back. Nothing here is mutable
// global state once initTables() has run (on first use, thread-safe).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"

namespace chess::engine {

// A small deterministic generator (SplitMix64): the same seed gives the same
// numbers in every run, so the tables, the keys and the levels' mistakes, and
// with them every search, are reproducible.
struct SplitMix {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

using Bitboard = std::uint64_t;

enum Color : int { WhiteSide = 0, BlackSide = 1 };
enum PieceType : int { PawnT = 0, KnightT, BishopT, RookT, QueenT, KingT, NoPiece = 6 };

inline constexpr int NoSquare = 64;

// A move in 16 bits: from (bits 0-5), to (6-11), promotion piece type
// (12-14: 0 none, else KnightT..QueenT). Castling is the king's two-file move
// and en passant a pawn's diagonal move onto the en passant square, as on the
// Board. 0 is no move (a1a1).
using Move16 = std::uint16_t;
inline constexpr Move16 NoMove = 0;
inline constexpr Move16 makeMove(int from, int to, int promo = 0) {
  return static_cast<Move16>(from | (to << 6) | (promo << 12));
}
inline constexpr int moveFrom(Move16 m) {
  return m & 63;
}
inline constexpr int moveTo(Move16 m) {
  return (m >> 6) & 63;
}
inline constexpr int movePromo(Move16 m) {
  return (m >> 12) & 7;
}

// Without the processor's own instruction (the build targets every x86-64),
// GCC calls a library routine for __builtin_popcountll; this is inline.
inline int popcount(Bitboard b) {
#if defined(__POPCNT__)
  return __builtin_popcountll(b);
#else
  b = b - ((b >> 1) & 0x5555555555555555ULL);
  b = (b & 0x3333333333333333ULL) + ((b >> 2) & 0x3333333333333333ULL);
  b = (b + (b >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((b * 0x0101010101010101ULL) >> 56);
#endif
}
inline int lsb(Bitboard b) {
  return __builtin_ctzll(b);
}
inline int popLsb(Bitboard& b) {
  const int s = lsb(b);
  b &= b - 1;
  return s;
}
inline constexpr Bitboard bit(int sq) {
  return Bitboard{1} << sq;
}
inline constexpr int fileOf(int sq) {
  return sq & 7;
}
inline constexpr int rankOf(int sq) {
  return sq >> 3;
}

// Castling right bits.
inline constexpr int WhiteOO = 1, WhiteOOO = 2, BlackOO = 4, BlackOOO = 8;

struct MoveList {
  std::array<Move16, 256> moves;
  int size = 0;
  void push(Move16 m) { moves[size++] = m; }
  const Move16* begin() const { return moves.data(); }
  const Move16* end() const { return moves.data() + size; }
};

struct Pos {
  Bitboard pieces[2][6] = {};
  Bitboard byColor[2] = {};
  Bitboard occupied = 0;
  // The piece on each square: type + 6 * colour, or 12 for empty.
  std::array<std::uint8_t, 64> board{};
  int side = WhiteSide;
  int epSquare = NoSquare;
  int castling = 0;
  int halfmoveClock = 0;
  std::uint64_t key = 0;

  int pieceOn(int sq) const { return board[sq]; }
  int typeOn(int sq) const { return board[sq] == 12 ? NoPiece : board[sq] % 6; }
  Bitboard of(int color, int type) const { return pieces[color][type]; }
  int kingSquare(int color) const { return lsb(pieces[color][KingT]); }
};

// The Zobrist keys: pieces (type + 6 * colour) on squares, the side to move,
// castling rights (by the 4-bit set), and the en passant file.
struct ZobristKeys {
  std::uint64_t piece[12][64];
  std::uint64_t blackToMove;
  std::uint64_t castling[16];
  std::uint64_t epFile[8];
};

// The attack tables and keys, built by initTables on first use (fromBoard
// calls it, so every Pos comes after it); read-only after that.
namespace detail {
// One square's magic lookup: the relevant occupancy bits, multiplied by the
// magic and shifted, index that square's slice of the sliding attack table.
struct Magic {
  Bitboard mask;
  Bitboard magic;
  int shift;
  std::uint32_t offset;
};
struct Tables {
  Bitboard knight[64];
  Bitboard king[64];
  Bitboard pawn[2][64];
  Magic rook[64];
  Magic bishop[64];
  std::vector<Bitboard> slide;
  Bitboard betweenBB[64][64];
  Bitboard lineBB[64][64];
  ZobristKeys keys;
};
extern std::atomic<const Tables*> tables;
inline const Tables& t() {
  return *tables.load(std::memory_order_relaxed);
}
}  // namespace detail

void initTables();

inline Bitboard knightAttacks(int sq) {
  return detail::t().knight[sq];
}
inline Bitboard kingAttacks(int sq) {
  return detail::t().king[sq];
}
inline Bitboard pawnAttacks(int color, int sq) {
  return detail::t().pawn[color][sq];
}
inline Bitboard bishopAttacks(int sq, Bitboard occ) {
  const detail::Tables& t = detail::t();
  const detail::Magic& m = t.bishop[sq];
  return t.slide[m.offset + (((occ & m.mask) * m.magic) >> m.shift)];
}
inline Bitboard rookAttacks(int sq, Bitboard occ) {
  const detail::Tables& t = detail::t();
  const detail::Magic& m = t.rook[sq];
  return t.slide[m.offset + (((occ & m.mask) * m.magic) >> m.shift)];
}
inline Bitboard queenAttacks(int sq, Bitboard occ) {
  return bishopAttacks(sq, occ) | rookAttacks(sq, occ);
}
// The squares strictly between two squares on a line (0 when not aligned), and
// the whole line through both (0 when not aligned).
inline Bitboard between(int a, int b) {
  return detail::t().betweenBB[a][b];
}
inline Bitboard lineThrough(int a, int b) {
  return detail::t().lineBB[a][b];
}
inline const ZobristKeys& zobrist() {
  return detail::t().keys;
}

// The position of a Board with `sideToMove` to move and `halfmoveClock`.
// Castling rights whose king or rook is not at home are dropped (play never
// keeps such a flag; a FEN may claim one).
Pos fromBoard(const Board& b, std::int64_t sideToMove, std::int64_t halfmoveClock);
Move16 fromMove(const Move& m);
Move toMove(Move16 m);
std::string moveText(Move16 m);

// The pieces of any colour attacking `sq` with occupancy `occ`.
Bitboard attackersTo(const Pos& p, int sq, Bitboard occ);
bool squareAttacked(const Pos& p, int sq, int byColor);
bool inCheck(const Pos& p);
// The side to move's pieces that are pinned to their king.
Bitboard pinnedPieces(const Pos& p);

// Pseudo-legal moves of the side to move (all, or captures and queen
// promotions only), in no particular order.
void generateMoves(const Pos& p, MoveList& out);
void generateCaptures(const Pos& p, MoveList& out);
// Whether a pseudo-legal move leaves its king safe, given pinnedPieces(p) and
// the checkers of the side to move's king.
bool isLegal(const Pos& p, Move16 m, Bitboard pinned, Bitboard checkers);
// The legal moves, by the two above.
void generateLegal(const Pos& p, MoveList& out);
// Whether `m` is a pseudo-legal move here (for a move read from the hash table,
// which may come from another position with the same key slot).
bool isPseudoLegal(const Pos& p, Move16 m);

// The position after `m` (pseudo-legal, not checked here).
Pos makeMove(const Pos& p, Move16 m);
// The position with the side to move passing (no en passant square after).
Pos makeNullMove(const Pos& p);
bool isCapture(const Pos& p, Move16 m);

// Leaf count after `depth` plies, counting the last ply from the legal list.
std::uint64_t perft(const Pos& p, int depth);

}  // namespace chess::engine
