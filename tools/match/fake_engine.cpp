// A scripted UCI engine for the match runner's tests: it plays the first
// legal move of the position it is given, and misbehaves as its one argument
// says.
//   honest   plays by the protocol
//   illegal  answers every go with a1a1
//   hang     never answers go, nor stop
//   crash    exits at the first go
//   noisy    sends a malformed info line and a stray line before each move
//   double   sends two bestmoves for every go
//   mute     never sends uciok
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"

namespace {

void say(const std::string& line) {
  const std::string s = line + "\n";
  // One write a line, as a real engine's output arrives.
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "honest";
  chess::Board board = chess::NewBoard();
  std::int64_t side = chess::White;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "uci") {
      if (mode == "mute") continue;
      say("id name fake-" + mode);
      say("id author the chess-match tests");
      say("option name Seed type spin default 0 min 0 max 2147483647");
      say("uciok");
    } else if (cmd == "isready") {
      say("readyok");
    } else if (cmd == "position") {
      std::string kind;
      in >> kind;
      if (kind == "startpos") {
        board = chess::NewBoard();
        side = chess::White;
      } else {
        std::string fen, field;
        for (int i = 0; i < 6 && in >> field; ++i) fen += (i ? " " : "") + field;
        const chess::Expected<chess::FenPosition> p = chess::ParseFEN(fen);
        board = p.Value.board;
        side = p.Value.SideToMove;
      }
      std::string word;
      in >> word;  // "moves"
      for (std::string m; in >> m;) {
        board.applyMove(board.ParseMove(m).Value);
        side = chess::Opponent(side);
      }
    } else if (cmd == "go") {
      if (mode == "hang") continue;
      if (mode == "crash") return 3;
      if (mode == "noisy") {
        say("info depth x");
        say("thinking very hard");
      }
      const std::vector<chess::Move> legal = board.generateLegalMoves(side);
      const std::string move = mode == "illegal" ? "a1a1"
                               : legal.empty()   ? "0000"
                                                 : chess::MoveToAlgebraic(legal.front());
      say("info depth 1 score cp 0 nodes 1 time 0 pv " + move);
      say("bestmove " + move);
      if (mode == "double") say("bestmove " + move);
    } else if (cmd == "quit") {
      return 0;
    }
  }
  return 0;
}
