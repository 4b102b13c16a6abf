// The referee of one game: every move checked against the legal moves, and
// the end of the game by the rules (the game record's) or by the ply cap.
#include "tools/match/match.h"

namespace chess::match {

std::string EndingName(Ending e) {
  switch (e) {
    case Ending::None: return "not over";
    case Ending::Checkmate: return "checkmate";
    case Ending::Stalemate: return "stalemate";
    case Ending::Threefold: return "threefold repetition";
    case Ending::FiftyMoves: return "fifty-move rule";
    case Ending::InsufficientMaterial: return "insufficient material";
    case Ending::PlyCap: return "ply cap";
    case Ending::IllegalMove: return "illegal move";
    case Ending::Time: return "loss on time";
    case Ending::EngineFailure: return "engine failure";
  }
  return "?";
}

Expected<bool> Referee::Play(std::string_view uci) {
  // Coordinates only: an engine that answers in SAN breaks the protocol,
  // even where the SAN reader would understand it.
  const Expected<Move> m = record_.Current().ParseMove(uci);
  if (!m.ok()) return {false, Error{"malformed move " + std::string(uci) + ": " + m.Err->Message}};
  if (const Expected<std::string> san = record_.Play(m.Value); !san.ok()) {
    return {false, Error{san.Err->Message}};
  }
  return {true, std::nullopt};
}

std::optional<GameEnd> Referee::Adjudicate(int plyCap) const {
  const chess::Outcome o = record_.Outcome();
  switch (o.Reason) {
    case Termination::None: break;
    case Termination::Checkmate: return GameEnd{o.Result, Ending::Checkmate, ""};
    case Termination::Stalemate: return GameEnd{o.Result, Ending::Stalemate, ""};
    case Termination::ThreefoldRepetition: return GameEnd{o.Result, Ending::Threefold, ""};
    case Termination::FiftyMoveRule: return GameEnd{o.Result, Ending::FiftyMoves, ""};
    case Termination::InsufficientMaterial:
      return GameEnd{o.Result, Ending::InsufficientMaterial, ""};
  }
  if (plyCap > 0 && Plies() >= plyCap) return GameEnd{Draw, Ending::PlyCap, ""};
  return std::nullopt;
}

std::string Referee::PositionCommand() const {
  const FenPosition& s = record_.Start;
  const std::string fen = ToFEN(s.board, s.SideToMove, s.FullMoveNumber, s.HalfMoveClock);
  std::string cmd = "position ";
  if (fen == InitialFEN) {
    cmd.append("startpos");
  } else {
    cmd.append("fen ").append(fen);
  }
  if (!record_.Moves.empty()) cmd.append(" moves");
  for (const Move& m : record_.Moves) cmd.append(" ").append(MoveToAlgebraic(m));
  return cmd;
}

}  // namespace chess::match
