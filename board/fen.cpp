// Positions in Forsyth-Edwards Notation, read and written.
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "board/board.h"

namespace chess {

namespace {

// Turns FEN text into a FenPosition and back. ParseFEN splits the text at blanks and checks the
// fields in order, since the en passant test needs the side to move and the filled grid; the first
// bad field ends it with an error built by fail. No kings are required, and castling letters are
// not compared with the rooks. ToFEN writes all six fields, so counters left out on reading appear
// on writing. The split fields are views into the caller's text and copy nothing.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    // Trailing blanks leave start at the end of the text; the test keeps them from adding an empty
    // field.
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

Expected<FenPosition> fail(std::string message) {
  return {{}, Error{"bad FEN: " + message}};
}

// A byte of the input as it can be shown in a one-line message: printable
// ASCII as itself, anything else as \xNN.
std::string shown(char ch) {
  // Through a signed char, a byte such as 0xE9 would be negative and index outside hex; unsigned,
  // it gives digits 14 and 9, shown as \xE9.
  const auto byte = static_cast<unsigned char>(ch);
  if (byte >= 0x20 && byte < 0x7F) return std::string(1, ch);
  static constexpr char hex[] = "0123456789ABCDEF";
  return std::string("\\x") + hex[byte >> 4] + hex[byte & 15];
}

bool isCounter(std::string_view s) {
  std::int64_t value = 0;
  // from_chars reports a value too large for 64 bits through ec and stops at the first non-digit,
  // so 12x fails the end test.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size() && value >= 0;
}

// The value of a text isCounter accepted.
std::int64_t counterValue(std::string_view s) {
  std::int64_t value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value);
  return value;
}

}  // namespace

Expected<FenPosition> ParseFEN(std::string_view fen) {
  const std::vector<std::string_view> fields = splitFields(fen);
  if (fields.size() < 4 || fields.size() > 6) {
    return fail("expected 4 to 6 fields, got " + std::to_string(fields.size()));
  }
  FenPosition pos;
  Board& b = pos.board;

  // 1. Piece placement, rank 8 first, ranks separated by '/'.
  std::int64_t row = 0;
  std::int64_t col = 0;
  for (const char ch : fields[0]) {
    if (ch == '/') {
      if (col != 8) return fail("placement: rank " + std::to_string(8 - row) + " is not 8 squares");
      // The eighth slash would make row 8, so this stops before Grid is indexed with it.
      if (++row > 7) return fail("placement: more than 8 ranks");
      col = 0;
    } else if (ch >= '1' && ch <= '8') {
      col += ch - '0';
      if (col > 8) return fail("placement: rank " + std::to_string(8 - row) + " is over 8 squares");
    } else {
      const bool white = ch >= 'A' && ch <= 'Z';
      const std::int64_t piece = PieceOfLetter(white ? ch : static_cast<char>(ch - 32));
      if (piece == Empty) return fail("placement: unknown piece letter '" + shown(ch) + "'");
      // A full rank leaves col at 8, so this must come before the write below.
      if (col > 7) return fail("placement: rank " + std::to_string(8 - row) + " is over 8 squares");
      b.Grid[row][col++] = Square{piece, white ? White : Black};
    }
  }
  // The last rank has no slash after it, so its length is checked here.
  if (row != 7 || col != 8) return fail("placement: expected 8 ranks of 8 squares");

  // 2. Side to move.
  if (fields[1] == "w") {
    pos.SideToMove = White;
  } else if (fields[1] == "b") {
    pos.SideToMove = Black;
  } else {
    return fail("side to move must be w or b");
  }

  // 3. Castling rights.
  if (fields[2] != "-") {
    for (const char ch : fields[2]) {
      bool* flag = nullptr;
      if (ch == 'K') flag = &b.Castling.WhiteKingSide;
      if (ch == 'Q') flag = &b.Castling.WhiteQueenSide;
      if (ch == 'k') flag = &b.Castling.BlackKingSide;
      if (ch == 'q') flag = &b.Castling.BlackQueenSide;
      // A flag already set means a repeated letter, so KK fails while any order, such as qK,
      // passes.
      if (flag == nullptr || *flag) return fail("castling must be - or distinct letters of KQkq");
      *flag = true;
    }
  }

  // 4. En passant square: the square a pawn has just skipped, so on rank 6 when
  // White is to move and rank 3 when Black is, and empty.
  if (fields[3] != "-") {
    const std::string_view ep = fields[3];
    const char wantRank = pos.SideToMove == White ? '6' : '3';
    if (ep.size() != 2 || ep[0] < 'a' || ep[0] > 'h' || ep[1] != wantRank) {
      return fail(std::string("en passant must be - or a square on rank ") + wantRank);
    }
    // For d6 this gives row 8 - 6 = 2 and column 3.
    const Position target{8 - (ep[1] - '0'), ep[0] - 'a'};
    if (b.Grid[target.Row][target.Col].Piece != Empty) {
      return fail("en passant square is occupied");
    }
    b.EnPassantTarget = target;
  }

  // 5, 6. The counters: no rule of the rules engine reads them, but the draw
  // rules and the move numbers of a game record do.
  if (fields.size() >= 5 && !isCounter(fields[4])) return fail("half-move clock must be a number");
  if (fields.size() == 6 && !isCounter(fields[5])) return fail("full-move number must be a number");
  if (fields.size() >= 5) pos.HalfMoveClock = counterValue(fields[4]);
  // A full-move number of 0 is accepted and raised to 1.
  if (fields.size() == 6) pos.FullMoveNumber = std::max<std::int64_t>(1, counterValue(fields[5]));
  return {std::move(pos), std::nullopt};
}

std::string ToFEN(const Board& board, std::int64_t sideToMove, std::int64_t fullMove,
                  std::int64_t halfMoveClock) {
  static constexpr char letters[] = "?pnbrqk";
  std::string fen;
  for (int r = 0; r < 8; ++r) {
    int empty = 0;
    for (int c = 0; c < 8; ++c) {
      const Square sq = board.Grid[r][c];
      if (sq.Piece == Empty) {
        ++empty;
        continue;
      }
      // The run of empty squares goes out before the piece that ends it: a lone white pawn on e4
      // gives 4P3, the 3 coming after the loop.
      if (empty > 0) fen += static_cast<char>('0' + empty);
      empty = 0;
      const char letter = sq.Piece > Empty && sq.Piece <= King ? letters[sq.Piece] : '?';
      // The '?' must skip the shift to upper case, which would turn it into a control character.
      fen += sq.Color == White && letter != '?' ? static_cast<char>(letter - 32) : letter;
    }
    if (empty > 0) fen += static_cast<char>('0' + empty);
    if (r < 7) fen += '/';
  }
  fen += sideToMove == White ? " w " : " b ";
  std::string castling;
  if (board.Castling.WhiteKingSide) castling += 'K';
  if (board.Castling.WhiteQueenSide) castling += 'Q';
  if (board.Castling.BlackKingSide) castling += 'k';
  if (board.Castling.BlackQueenSide) castling += 'q';
  fen += castling.empty() ? "-" : castling;
  fen += ' ';
  fen += board.EnPassantTarget ? algebraic(*board.EnPassantTarget) : "-";
  // The half-move clock is written first, the reverse of the parameter order.
  fen += ' ' + std::to_string(halfMoveClock) + ' ' + std::to_string(fullMove);
  return fen;
}

}  // namespace chess
