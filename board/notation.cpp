// Text of boards and moves: the diagram, colour words, and move text both ways.
#include <string>

#include "board/board.h"

namespace chess {

namespace {

// The promotion letter written after a move, by piece code; none for others.
char promotionLetter(std::int64_t piece) {
  switch (piece) {
    case Queen:
      return 'q';
    case Rook:
      return 'r';
    case Bishop:
      return 'b';
    case Knight:
      return 'n';
    default:
      return 0;
  }
}

// A byte shown as the character of that code: ASCII as itself, bytes from 0x80
// as the UTF-8 form of U+0080..U+00FF, so the message stays valid text.
std::string characterOf(unsigned char byte) {
  if (byte < 0x80) return std::string(1, static_cast<char>(byte));
  std::string s;
  s += static_cast<char>(0xC0 | (byte >> 6));
  s += static_cast<char>(0x80 | (byte & 0x3F));
  return s;
}

// The diagram with `bottom`'s pieces nearest the reader: White's view has file
// a on the left and rank 8 on top, Black's the board turned half a circle.
std::string diagram(const Board& board, std::int64_t bottom, std::int64_t checkColor) {
  const bool fromBlack = bottom == Black;
  const std::string_view fileLine =
      fromBlack ? "  h  g  f  e  d  c  b  a\n" : "  a  b  c  d  e  f  g  h\n";
  std::string out;
  // Room for the diagram (282 bytes), a check notice and the longest status
  // line a caller appends (with both clocks), so that nobody grows it.
  out.reserve(384);
  out += fileLine;
  for (int i = 0; i < 8; ++i) {
    const int r = fromBlack ? 7 - i : i;
    const char rank = static_cast<char>('0' + (8 - r));
    out += rank;
    for (int j = 0; j < 8; ++j) {
      const Square& sq = board.Grid[r][fromBlack ? 7 - j : j];
      out += "  ";
      if (sq.Piece == Empty) {
        out += '.';
      } else {
        // Pieces outside the known codes cannot arise from play; draw them as '?'
        // rather than read past the letter table.
        char letter = sq.Piece > Empty && sq.Piece <= King ? PieceLetters[static_cast<std::size_t>(sq.Piece)] : '?';
        if (sq.Color != White && letter != '?') letter = static_cast<char>(letter + 32);
        out += letter;
      }
    }
    out += "  ";
    out += rank;
    out += '\n';
  }
  out += fileLine;
  if (board.isInCheck(checkColor)) {
    out += "\n  !! ";
    out += colorName(checkColor);
    out += " IS IN CHECK !!\n";
  }
  return out;
}

}  // namespace

std::int64_t PieceOfLetter(char upper) {
  const std::size_t at = upper == '.' ? std::string_view::npos : PieceLetters.find(upper);
  return at == std::string_view::npos ? Empty : static_cast<std::int64_t>(at);
}

std::string Board::Display(std::int64_t checkColor) const { return diagram(*this, White, checkColor); }

std::string DisplayFromSide(const Board& board, std::int64_t bottom, std::int64_t checkColor) {
  return diagram(board, bottom, checkColor);
}

std::string colorName(std::int64_t c) { return c == White ? "WHITE" : "BLACK"; }

Expected<Move> Board::ParseMove(std::string_view input) const {
  if (input.size() != 4 && input.size() != 5) {
    return {{}, Error{"invalid move format: " + std::string(input) + " (use e.g. e2e4)"}};
  }
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(input[i]); };
  // Unsigned byte arithmetic: a byte below 'a' or '0' wraps to a large value.
  const unsigned char fromCol = static_cast<unsigned char>(byte(0) - 'a');
  const unsigned char toCol = static_cast<unsigned char>(byte(2) - 'a');
  if (fromCol > 7 || toCol > 7) return {{}, Error{"invalid columns"}};
  const std::int64_t fromRow = 8 - static_cast<unsigned char>(byte(1) - '0');
  const std::int64_t toRow = 8 - static_cast<unsigned char>(byte(3) - '0');
  if (fromRow < 0 || fromRow > 7 || toRow < 0 || toRow > 7) return {{}, Error{"invalid rows"}};
  std::int64_t promotion = 0;
  if (input.size() == 5) {
    switch (byte(4)) {
      case 'q':
      case 'Q':
        promotion = Queen;
        break;
      case 'r':
      case 'R':
        promotion = Rook;
        break;
      case 'b':
      case 'B':
        promotion = Bishop;
        break;
      case 'n':
      case 'N':
        promotion = Knight;
        break;
      default:
        return {{}, Error{"invalid promotion piece: " + characterOf(byte(4))}};
    }
  }
  return {Move{{fromRow, fromCol}, {toRow, toCol}, promotion}, std::nullopt};
}

std::string algebraic(Position p) {
  std::string s(2, ' ');
  s[0] = static_cast<char>('a' + p.Col);
  s[1] = static_cast<char>('8' - p.Row);
  return s;
}

std::string MoveToAlgebraic(const Move& m) {
  std::string s = algebraic(m.From) + algebraic(m.To);
  if (const char letter = promotionLetter(m.Promotion)) s += letter;
  return s;
}

}  // namespace chess
