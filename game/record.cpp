// The record of a game: its moves in SAN, the position after each, undo, and
// the outcome by the rules including the draws.
#include "game/game.h"

namespace chess {

GameRecord NewGameRecord() {
  FenPosition start;
  start.board = NewBoard();
  return NewGameRecord(start);
}

GameRecord NewGameRecord(const FenPosition& start) {
  GameRecord r;
  r.Start = start;
  // Positions of a record are private copies: the shared move history of the
  // start's board is neither read nor extended here.
  r.Start.board = start.board.ScratchCopy();
  r.Boards.push_back(r.Start.board);
  r.Draws.Start(r.Start.board, start.SideToMove, start.HalfMoveClock);
  return r;
}

std::int64_t GameRecord::Turn() const {
  return Moves.size() % 2 == 0 ? Start.SideToMove : Opponent(Start.SideToMove);
}

std::int64_t GameRecord::FullMoveNumber() const {
  // Plies counted from White's move of the start's move number.
  const std::int64_t plies =
      static_cast<std::int64_t>(Moves.size()) + (Start.SideToMove == Black ? 1 : 0);
  return Start.FullMoveNumber + plies / 2;
}

Expected<std::string> GameRecord::Play(const Move& m) {
  const chess::Board& now = Current();
  const std::int64_t side = Turn();
  if (!Board::inBounds(m.From.Row, m.From.Col) || !Board::inBounds(m.To.Row, m.To.Col) ||
      !now.isLegalMove(m, side)) {
    return {{}, Error{"illegal move: " + MoveToAlgebraic(m)}};
  }
  std::string san = ToSAN(now, side, m);
  chess::Board after = now.ScratchCopy();
  after.applyMove(m);
  Draws.Push(now, m, after);
  Boards.push_back(after);
  Moves.push_back(m);
  Sans.push_back(san);
  return {std::move(san), std::nullopt};
}

Expected<std::string> GameRecord::PlayText(std::string_view text) {
  const Expected<Move> m = ParseSAN(Current(), Turn(), text);
  if (!m.ok()) return {{}, m.Err};
  return Play(m.Value);
}

bool GameRecord::Undo() {
  if (Moves.empty()) return false;
  Moves.pop_back();
  Sans.pop_back();
  Boards.pop_back();
  Draws.Pop();
  return true;
}

Outcome GameRecord::Outcome() const {
  return Adjudicate(Current(), Turn(), Draws);
}

std::string GameRecord::FEN() const {
  return ToFEN(Current(), Turn(), FullMoveNumber(), Draws.HalfMoveClock());
}

std::string GameRecord::MoveList() const {
  std::string s;
  std::int64_t number = Start.FullMoveNumber;
  std::int64_t side = Start.SideToMove;
  for (std::size_t i = 0; i < Sans.size(); ++i) {
    if (!s.empty()) s += ' ';
    if (side == White) {
      s += std::to_string(number) + ". ";
    } else if (i == 0) {
      s += std::to_string(number) + "... ";
    }
    s += Sans[i];
    if (side == Black) ++number;
    side = Opponent(side);
  }
  return s;
}

}  // namespace chess
