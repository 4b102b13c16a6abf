// Helpers shared by the rules engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "board/board.h"

namespace chess::testing {

// The board from a FEN that the test knows to be valid.
inline Board FromFEN(std::string_view fen) {
  Expected<FenPosition> pos = ParseFEN(fen);
  EXPECT_TRUE(pos.ok()) << fen << ": " << (pos.ok() ? "" : pos.Err->Message);
  return pos.Value.board;
}

// A move from its text, which the test knows to be well formed.
inline Move M(std::string_view text) {
  Expected<Move> m = Board{}.ParseMove(text);
  EXPECT_TRUE(m.ok()) << text;
  return m.Value;
}

// The whole state of a board as one text, so a failed comparison shows all of
// it: the diagram, the castling flags and the en passant square.
inline std::string State(const Board& b) {
  std::string s;
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      const Square& sq = b.Grid[r][c];
      static constexpr char letters[] = ".pnbrqk";
      char ch = sq.Piece >= 0 && sq.Piece <= 6 ? letters[sq.Piece] : '?';
      if (sq.Color == White) ch = static_cast<char>(ch - 32);
      if (sq.Piece == Empty) ch = sq.Color == 0 ? '.' : '!';  // '!' flags a coloured empty square
      s += ch;
    }
    s += '/';
  }
  s += ' ';
  s += b.Castling.Get("K") ? "K" : "";
  s += b.Castling.Get("Q") ? "Q" : "";
  s += b.Castling.Get("k") ? "k" : "";
  s += b.Castling.Get("q") ? "q" : "";
  s += " ep=";
  s += b.EnPassantTarget ? algebraic(*b.EnPassantTarget) : "-";
  return s;
}

// The moves' texts joined by single spaces.
inline std::string Texts(const std::vector<Move>& moves) {
  std::string s;
  for (const Move& m : moves) {
    if (!s.empty()) s += ' ';
    s += MoveToAlgebraic(m);
  }
  return s;
}

}  // namespace chess::testing
