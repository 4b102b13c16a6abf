// Fuzzes the FEN reader on arbitrary bytes. A refused text must give a message;
// an accepted position, however odd (no king, several kings, pawns on the back
// rank, castling rights without their rook), must be one the rest of the rules
// engine can work on: every square holds a known piece code, the board and game
// can be drawn, and both sides' legal moves can be generated, written as text,
// read back, and applied, each leaving the mover's king safe and each accepted
// by MakeMove.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "fuzz/fuzz_check.h"
#include "game/game.h"

namespace {

using chess::Board;
using chess::Move;

void checkSquares(const Board& b, const std::string& fen) {
  for (std::size_t r = 0; r < 8; ++r) {
    for (std::size_t c = 0; c < 8; ++c) {
      const chess::Square& sq = b.Grid[r][c];
      const bool valid = sq.Piece == chess::Empty
                             ? sq.Color == 0
                             : sq.Piece >= chess::Pawn && sq.Piece <= chess::King &&
                                   (sq.Color == chess::White || sq.Color == chess::Black);
      FUZZ_CHECK(valid, fen + ": square holds piece " + std::to_string(sq.Piece) + " colour " +
                            std::to_string(sq.Color));
    }
  }
}

void checkMoves(const Board& b, std::int64_t side, const std::string& fen) {
  const std::vector<Move> legal = b.generateLegalMoves(side);
  const std::vector<Move> pseudo = b.generatePseudoLegalMoves(side);
  for (const Move& m : legal) {
    const std::string text = chess::MoveToAlgebraic(m);
    bool isPseudo = false;
    for (const Move& p : pseudo) isPseudo = isPseudo || p == m;
    FUZZ_CHECK(isPseudo, fen + ": legal move " + text + " is not pseudo-legal");

    const chess::Expected<Move> back = b.ParseMove(text);
    FUZZ_CHECK(back.ok() && back.Value == m, fen + ": " + text + " does not read back");

    Board child = b.Clone();
    child.applyMove(m);
    checkSquares(child, fen + " after " + text);
    FUZZ_CHECK(!child.isInCheck(side), fen + ": " + text + " leaves its own king attacked");
    child.generateLegalMoves(chess::Opponent(side));
    child.Display(chess::Opponent(side));

    chess::Game g;
    g.Board = b.Clone();
    g.Turn = side;
    const chess::Expected<std::string> played = g.MakeMove(text);
    FUZZ_CHECK(played.ok(), fen + ": MakeMove refused legal move " + text + ": " +
                                (played.ok() ? "" : played.Err->Message));
    g.Render();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fen(reinterpret_cast<const char*>(data), size);
  const chess::Expected<chess::FenPosition> pos = chess::ParseFEN(fen);
  if (!pos.ok()) {
    FUZZ_CHECK(!pos.Err->Message.empty(), "empty error for " + fen);
    return 0;
  }
  const Board& b = pos.Value.board;
  const std::int64_t side = pos.Value.SideToMove;
  FUZZ_CHECK(side == chess::White || side == chess::Black, fen + ": side " + std::to_string(side));
  checkSquares(b, fen);
  b.Display(side);
  checkMoves(b, side, fen);
  checkMoves(b, chess::Opponent(side), fen);
  // The two perft counts take different roads to the same number.
  const std::int64_t quick = chess::Perft(b, side, 2);
  const std::int64_t full = chess::Perft(b, side, 2, chess::PerftLeaves::Full);
  FUZZ_CHECK(quick == full, fen + ": Perft 2 = " + std::to_string(quick) + " counted in bulk, " +
                                std::to_string(full) + " made in full");
  // The writer gives back what the reader read.
  const std::string written = chess::ToFEN(b, side);
  const chess::Expected<chess::FenPosition> back = chess::ParseFEN(written);
  FUZZ_CHECK(
      back.ok() && back.Value.board.Grid == b.Grid && back.Value.board.Castling == b.Castling &&
          back.Value.board.EnPassantTarget == b.EnPassantTarget && back.Value.SideToMove == side,
      fen + ": written as " + written + ", which reads back differently");
  return 0;
}
