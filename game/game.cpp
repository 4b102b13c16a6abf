#include "game/game.h"

namespace chess {

Game NewGame() {
  Game g;
  g.Board = NewBoard();
  return g;
}

Expected<std::string> Game::MakeMove(std::string_view input) {
  if (Over) return {{}, Error{"game is over"}};

  Expected<Move> parsed = Board.ParseMove(input);
  if (!parsed.ok()) return {{}, std::move(parsed.Err)};
  const Move& move = parsed.Value;

  const Square& origin = Board.Grid[move.From.Row][move.From.Col];
  if (origin.Piece == Empty || origin.Color != Turn) {
    return {{}, Error{"no " + colorName(Turn) + " piece on " + algebraic(move.From)}};
  }

  if (!Board.isLegalMove(move, Turn)) return {{}, Error{"illegal move: " + std::string(input)}};

  if (!Board.MoveHistory) Board.MoveHistory = std::make_shared<History>();
  Board.MoveHistory->emplace_back(input);
  Board.applyMove(move);
  if (Turn == White) {
    Turn = Black;
    ++MoveNum;
  } else {
    Turn = White;
  }

  if (!Board.hasLegalMove(Turn)) {
    Over = true;
    if (Board.isInCheck(Turn)) {
      Result = Turn == White ? BlackWins : WhiteWins;
    } else {
      Result = Draw;
    }
  }
  return {std::string(input), std::nullopt};
}

std::string Game::Render() const {
  std::string out = Board.Display(Turn);
  if (Over) {
    if (Result == WhiteWins) out += "\n  === CHECKMATE! WHITE WINS! ===\n";
    if (Result == BlackWins) out += "\n  === CHECKMATE! BLACK WINS! ===\n";
    if (Result == Draw) out += "\n  === STALEMATE! DRAW ===\n";
  } else {
    out += "\n  Move " + std::to_string(MoveNum) + " | " + colorName(Turn) + " to move\n";
  }
  return out;
}

}  // namespace chess
