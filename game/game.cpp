/*
 * Plays typed moves, decides when the game is over and draws its text. MakeMove checks the input
 * first, then changes the board, passes the turn and looks for an ending. Resignation,
 * abandonment, lost time and agreement go through one helper that keeps the first result. Render
 * picks its closing lines from the Over, Result and End they leave behind.
 */
#include "game/game.h"

#include <iterator>

#include "protocol/protocol.h"

namespace chess {

Game NewGame() {
  Game g;
  g.Board = NewBoard();
  return g;
}

namespace {

void end(Game& g, GameResult result, EndReason how) {
  if (g.Over) return;
  g.Over = true;
  g.Result = result;
  g.End = how;
}

void forfeit(Game& g, std::int64_t colour, EndReason how) {
  end(g, colour == White ? BlackWins : WhiteWins, how);
}

// Whether `side` has nothing with which a mate could ever be given: a lone
// king, or a position nobody can win.
bool cannotMate(const Board& b, std::int64_t side) {
  // Any piece besides the king hands the decision to the whole board: a knight against a rook can
  // still mate with help, so InsufficientMaterial says false, while against a bare king it says
  // true.
  for (const Square& sq : b.Grid.Cells) {
    if (sq.Color == side && sq.Piece != Empty && sq.Piece != King) return InsufficientMaterial(b);
  }
  return true;
}

}  // namespace

std::string_view EndReasonText(EndReason r) {
  // In the order of the enumeration.
  static constexpr std::string_view Texts[] = {
      "",     "checkmate", "stalemate", "resignation", "abandonment", "time", "threefold repetition",
      "the fifty-move rule", "insufficient material", "agreement"};
  // A value outside the enumeration, even a negative one, becomes an index past the table and
  // gives the empty text.
  const auto i = static_cast<std::size_t>(r);
  return i < std::size(Texts) ? Texts[i] : "";
}

void Game::Resign(std::int64_t colour) {
  forfeit(*this, colour, EndReason::Resignation);
}

void Game::Abandon(std::int64_t colour) {
  forfeit(*this, colour, EndReason::Abandonment);
}

void Game::Flag() {
  const std::int64_t other = Opponent(Turn);
  end(*this, cannotMate(Board, other) ? Draw : other == White ? WhiteWins : BlackWins,
      EndReason::Time);
}

void Game::AgreeDraw() {
  end(*this, Draw, EndReason::Agreement);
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

  // Every refusal is above this line, so a failed move leaves no trace in the history or on the
  // board.
  if (!Board.MoveHistory) Board.MoveHistory = std::make_shared<History>();
  Board.MoveHistory->emplace_back(input);
  // The position before the first move must be recorded too, or its later returns would be counted
  // one short.
  if (DrawRules && Draws.Keys.empty()) Draws.Start(Board, Turn);
  // Has to be asked before applyMove, while the mover and any captured piece still stand on their
  // squares.
  const bool resets = DrawRules && DrawTracker::Resets(Board, move);
  Board.applyMove(move);
  if (Turn == White) {
    Turn = Black;
    ++MoveNum;
  } else {
    Turn = White;
  }

  // Turn is already the opponent here. Mate and stalemate come before the draw rules, so a mate on
  // the hundredth quiet ply wins; that last position is not added to Draws.
  if (!Board.hasLegalMove(Turn)) {
    Over = true;
    if (Board.isInCheck(Turn)) {
      Result = Turn == White ? BlackWins : WhiteWins;
      End = EndReason::Checkmate;
    } else {
      Result = Draw;
      End = EndReason::Stalemate;
    }
  } else if (DrawRules) {
    Draws.Push(Board, Turn, resets);
    if (Draws.Repetitions() >= 3) {
      end(*this, Draw, EndReason::Repetition);
    } else if (Draws.HalfMoveClock() >= 100) {
      end(*this, Draw, EndReason::FiftyMoves);
    } else if (InsufficientMaterial(Board)) {
      end(*this, Draw, EndReason::Material);
    }
  }
  return {std::string(input), std::nullopt};
}

std::string Game::Render() const {
  // Appended in place: the diagram's text has room for the status line, so a
  // move's Board block costs no more allocations than the line itself.
  std::string out = Board.Display(Turn);
  if (!Over) {
    out += Clocks ? ClockedStatusLine(MoveNum, (*Clocks)[0], (*Clocks)[1], colorName(Turn))
                  : StatusLine(MoveNum, colorName(Turn));
    return out;
  }
  switch (End) {
    case EndReason::Time:
      // Flag does not pass the turn, so Turn is still the side whose time ran out.
      out += TimeUpBanner(colorName(Turn), colorName(Opponent(Turn)), Result != Draw);
      return out;
    case EndReason::Repetition:
      out += DrawBanner(DrawReason::Repetition);
      return out;
    case EndReason::FiftyMoves:
      out += DrawBanner(DrawReason::FiftyMoves);
      return out;
    case EndReason::Material:
      out += DrawBanner(DrawReason::Material);
      return out;
    case EndReason::Agreement:
      out += DrawBanner(DrawReason::Agreement);
      return out;
    default:
      break;
  }
  // A mate, a stalemate, and a game given up, which shows its winner as a
  // mate does.
  if (Result == WhiteWins || Result == BlackWins) {
    out += CheckmateBanner(colorName(Result == WhiteWins ? White : Black));
  }
  if (Result == Draw) out += StalemateBanner();
  return out;
}

}  // namespace chess
