// The rules engine: board model, attacks and check, move application, move
// generation, and the text of boards and moves. Pure data and functions: nothing
// here reads input, prints, or keeps mutable global state.
//
// Where each part lives: board.cpp sets up boards; attacks.h/.cpp answer which
// squares are attacked and whether a king is in check; move_apply.h plays a
// move; movegen.cpp lists moves, filters the legal ones and counts perft;
// notation.cpp and fen.cpp turn boards and moves into text and back; san.cpp
// writes and reads moves as players write them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace chess {

// Piece codes. An empty square holds piece Empty and colour 0, always together.
inline constexpr std::int64_t Empty = 0;
inline constexpr std::int64_t Pawn = 1;
inline constexpr std::int64_t Knight = 2;
inline constexpr std::int64_t Bishop = 3;
inline constexpr std::int64_t Rook = 4;
inline constexpr std::int64_t Queen = 5;
inline constexpr std::int64_t King = 6;

// Colour codes; 0 stands on an empty square.
inline constexpr std::int64_t White = 1;
inline constexpr std::int64_t Black = 2;

// The other side: White for Black, and Black for White (and for any other
// value, so that a board's check test with a stray colour code still asks a
// real side).
inline constexpr std::int64_t Opponent(std::int64_t color) {
  return color == Black ? White : Black;
}

// A square's coordinates. Row 0 is the eighth rank (Black's back rank), row 7 the
// first; column 0 is file a. A direction is a (row delta, column delta) pair.
struct Position {
  std::int64_t Row = 0;
  std::int64_t Col = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

// The content of one square: a piece code and a colour code (0 when empty).
struct Square {
  std::int64_t Piece = Empty;
  std::int64_t Color = 0;

  friend bool operator==(const Square&, const Square&) = default;
};

// A move: origin, destination and the piece code a pawn promotes to (Queen,
// Rook, Bishop or Knight; 0 for none). It carries no piece or capture
// information: that is read from the board when the move is applied. Castling is
// a king move of two columns; en passant is a pawn's diagonal move onto the empty
// en passant square. Two moves are equal when all five numbers are equal.
struct Move {
  Position From;
  Position To;
  std::int64_t Promotion = 0;

  friend bool operator==(const Move&, const Move&) = default;
};

// Castling rights, behaving as a map from the keys "K", "Q" (White, toward
// column 7 and column 0) and "k", "q" (Black) to a flag. Four plain flags keep a
// copy of the board cheap. Looking up any other key reads false, and clearing one
// does nothing: keys are never added.
struct CastlingRights {
  bool WhiteKingSide = false;   // "K"
  bool WhiteQueenSide = false;  // "Q"
  bool BlackKingSide = false;   // "k"
  bool BlackQueenSide = false;  // "q"

  bool Get(std::string_view key) const;
  void Clear(std::string_view key);

  friend bool operator==(const CastlingRights&, const CastlingRights&) = default;
};

using History = std::vector<std::string>;

// The 64 squares, indexed [row][column]. Stored flat, a8..h1, so that the
// engine's inner loops can also walk it by square index (row * 8 + column)
// without leaving the array.
struct Grid {
  std::array<Square, 64> Cells{};

  Square* operator[](std::size_t row) { return Cells.data() + row * 8; }
  const Square* operator[](std::size_t row) const { return Cells.data() + row * 8; }

  friend bool operator==(const Grid&, const Grid&) = default;
};

// One position. Grid, Castling and EnPassantTarget are plain values, copied with
// the board. MoveHistory holds the move texts accepted in the game, oldest first;
// it is shared by a board and all its clones (nothing reads it back, so copies
// need not pay for it) and lives as long as any of them.
//
// A Board is not safe for concurrent use; distinct boards share no mutable state.
struct Board {
  chess::Grid Grid{};
  CastlingRights Castling{};
  std::optional<Position> EnPassantTarget;
  std::shared_ptr<History> MoveHistory = std::make_shared<History>();

  Board() = default;

  // An independent copy: its own squares, castling flags and en passant square;
  // the same MoveHistory.
  Board Clone() const { return *this; }

  // A copy for a position that is tried and thrown away (move generation, the
  // search): the same squares, flags and en passant square, but no MoveHistory
  // (null), so the copy costs one plain 1 KB copy and no reference counting.
  // Nothing that works on such copies reads or extends the history.
  Board ScratchCopy() const { return Board(ScratchTag{}, *this); }

  // True when 0 <= r <= 7 and 0 <= c <= 7.
  static constexpr bool inBounds(std::int64_t r, std::int64_t c) {
    return static_cast<std::uint64_t>(r) < 8 && static_cast<std::uint64_t>(c) < 8;
  }

  // The first king of `color` in row-major order from a8; (0, 0) when none.
  Position findKing(std::int64_t color) const;

  // True when a piece of `byColor` attacks `pos` (which must be on the board).
  // The content of `pos` plays no part; en passant plays no part. Inline, in
  // board/attacks.h.
  bool isSquareAttacked(Position pos, std::int64_t byColor) const;

  // True when the king of `color` (as findKing finds it) is attacked by
  // Opponent(color).
  bool isInCheck(std::int64_t color) const;

  // Plays `m` in place: moves the piece, takes en passant, promotes, moves the
  // castling rook, and updates the castling flags and the en passant square.
  // Precondition: both squares are on the board and m.From holds a piece. Does not
  // test legality, switch sides or touch MoveHistory. Inline, in
  // board/move_apply.h.
  void applyMove(const Move& m);

  // Every move of `color` by the movement rules, in the fixed generation order
  // (squares a8..h1; per piece as the per-piece generators list them).
  std::vector<Move> generatePseudoLegalMoves(std::int64_t color) const;

  // The pseudo-legal moves of `color` that do not leave its own king attacked,
  // in generation order. Each is tried on a fresh copy; the board never changes.
  std::vector<Move> generateLegalMoves(std::int64_t color) const;
  // Whether `move` is among them, and whether there is any: the same answers
  // as a look through generateLegalMoves, with only the moves needed tried.
  bool isLegalMove(const Move& move, std::int64_t color) const;
  bool hasLegalMove(std::int64_t color) const;

  std::vector<Move> pawnMoves(Position from, std::int64_t color) const;
  std::vector<Move> knightMoves(Position from, std::int64_t color) const;
  std::vector<Move> slideMoves(Position from, std::int64_t color,
                               const std::vector<Position>& dirs) const;
  std::vector<Move> kingMoves(Position from, std::int64_t color) const;

  // The text diagram (282 characters), followed by "\n  !! WHITE IS IN CHECK !!\n"
  // (or BLACK) when `checkColor` is in check.
  std::string Display(std::int64_t checkColor) const;

  // Parses move text such as e2e4 or e7e8q (promotion letter in either case). Reads
  // no square of the board. Fails with one of four messages: the length, the
  // columns, the rows or the promotion letter.
  Expected<Move> ParseMove(std::string_view input) const;

 private:
  struct ScratchTag {};
  Board(ScratchTag, const Board& from)
      : Grid(from.Grid),
        Castling(from.Castling),
        EnPassantTarget(from.EnPassantTarget),
        MoveHistory() {}
};

// The direction lists of the sliding pieces, in generation order.
extern const std::vector<Position> orthoDirs;
extern const std::vector<Position> diagDirs;

// A new board in the initial position with all four castling rights.
Board NewBoard();

std::int64_t MathAbs(std::int64_t x);

// "WHITE" for White, "BLACK" for any other value.
std::string colorName(std::int64_t c);

// The letter of each piece code, as diagrams, FEN and SAN write it (upper
// case; '.' for Empty): PieceLetters[Knight] is 'N'.
inline constexpr std::string_view PieceLetters = ".PNBRQK";

// The piece code of a piece letter in upper case (P, N, B, R, Q, K); Empty for
// any other character.
std::int64_t PieceOfLetter(char upper);

// The diagram as the player of `bottom` sees it across the board: for White
// exactly Display(checkColor); for Black turned round, rank 1 at the top and
// file h on the left, with the same check notice.
std::string DisplayFromSide(const Board& board, std::int64_t bottom, std::int64_t checkColor);

// The square's text, such as e2.
std::string algebraic(Position p);

// The move's text, such as e2e4 or a7a8q (promotion letter always lower case).
std::string MoveToAlgebraic(const Move& m);

// A position read from Forsyth-Edwards Notation.
struct FenPosition {
  Board board;
  std::int64_t SideToMove = White;
  // The half-move clock (plies since the last capture or pawn move) and the
  // full-move number, as the FEN gives them (0 and 1 when left out).
  std::int64_t HalfMoveClock = 0;
  std::int64_t FullMoveNumber = 1;
};

// Reads the six FEN fields (placement, side, castling, en passant, half-move and
// full-move counters; the two counters may be left out). The castling letters
// set the flags, the en passant field sets EnPassantTarget. Fails with a message
// naming the field that is wrong.
Expected<FenPosition> ParseFEN(std::string_view fen);

// The FEN of `board` with `sideToMove` to move. The castling field comes from
// the flags (play keeps a flag only while its king and rook stand at home), the
// en passant field from EnPassantTarget whenever the board has one; the
// counters are the two given (no rule of the board reads the half-move clock;
// a game record keeps it). ParseFEN reads the text back to the same squares,
// flags, en passant square and side. A piece code outside Pawn..King (never
// produced by play) is written as '?', which ParseFEN refuses.
std::string ToFEN(const Board& board, std::int64_t sideToMove, std::int64_t fullMove = 1,
                  std::int64_t halfMoveClock = 0);

// Standard algebraic notation (SAN), the way players write moves: Nf3, exd5,
// O-O, e8=Q, Qxf7#. Both operations work on legal moves of `color`, the side
// to move on `board`, and never change the board. In san.cpp.
//
// The SAN of `m`, a legal move of `color`: the piece letter (none for a pawn);
// the origin's file, else its rank, else both, when another piece of the same
// kind could also go there; "x" for a capture (a pawn names its file before
// it; en passant counts); the destination; "=Q" for a promotion; "O-O" and
// "O-O-O" for castling; "+" for check and "#" for mate. A move that is not
// legal there (a precondition) gets its coordinates, e.g. e2e5.
std::string ToSAN(const Board& board, std::int64_t color, const Move& m);

// Reads what a player types for `color` on `board`: SAN, with or without "x",
// "+", "#", "!", "?" and "="; "0-0" or "O-O" (either case) for castling; e8Q or
// e8q for e8=Q; or coordinates (e2e4, E2E4, e2-e4, e7e8q), and returns the
// legal move it means. Case matters where it must: bxc3 is a pawn's capture,
// Bxc3 a bishop's; N, R, Q and K may also be typed in lower case. Fails with a
// one-line message saying what is wrong: "not a move: xyz (...)", "no knight
// can reach f3", "ambiguous: Nbd2 or Nfd2", "illegal: the king would be in
// check", "cannot castle king side: f1 is attacked", "promote to what? ...".
Expected<Move> ParseSAN(const Board& board, std::int64_t color, std::string_view text);

// How perft counts the positions of its last ply: Bulk counts the legal list
// of each position one ply short without making those moves; Full makes every
// leaf position (so the last ply's move application is timed and checked too).
// Both give the same number.
enum class PerftLeaves { Bulk, Full };

// Leaf positions after `depth` plies from `board` with `color` to move (1 for
// depth 0 or less).
std::int64_t Perft(const Board& board, std::int64_t color, int depth,
                   PerftLeaves leaves = PerftLeaves::Bulk);

// One root move and the leaf positions below it.
struct DivideLine {
  chess::Move Move;
  std::int64_t Nodes = 0;
};

// Perft split by root move, as other engines print it to find where two move
// generators differ: each legal move of `color` in generation order with the
// Perft of depth - 1 after it (so 1 each at depth 1). Empty for depth 0 or less.
std::vector<DivideLine> Divide(const Board& board, std::int64_t color, int depth,
                               PerftLeaves leaves = PerftLeaves::Bulk);

}  // namespace chess

// The bodies of the two operations that move generation and the search run for
// every move they try, inline so that those loops pay no call for them.
#include "board/attacks.h"
#include "board/move_apply.h"
