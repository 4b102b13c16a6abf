// chess-probe: checks the rules engine and the computer opponent against other
// chess software, one position (FEN) per call.
//
//   chess-probe perft DEPTH FEN    leaf positions after DEPTH plies
//   chess-probe divide DEPTH FEN   the same per root move, as other engines print it
//   chess-probe moves FEN          legal moves in generation order
//   chess-probe eval FEN           static evaluation (White's point of view)
//   chess-probe best FEN           the computer's move for the side to move
//
// Exit status 2 for a bad command line, depth or FEN; `best` exits 1 when the
// side to move has no legal move.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "ai/ai.h"
#include "board/board.h"

namespace {

using namespace std::string_view_literals;

constexpr std::string_view usage =
    "usage: chess-probe perft DEPTH FEN | divide DEPTH FEN | moves FEN | eval FEN | best FEN\n";

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int fail(const std::string& message) {
  print(message + "\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail(std::string(usage.substr(0, usage.size() - 1)));
  const std::string_view command = argv[1];
  const bool takesDepth = command == "perft"sv || command == "divide"sv;
  if (!takesDepth && command != "moves"sv && command != "eval"sv && command != "best"sv) {
    return fail("unknown command: " + std::string(command));
  }
  if (argc != (takesDepth ? 4 : 3)) {
    return fail("wrong number of arguments (give the FEN as one quoted argument)");
  }

  int depth = 0;
  if (takesDepth) {
    const std::string_view text = argv[2];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), depth);
    if (ec != std::errc() || end != text.data() + text.size() || depth < 1 || depth > 20) {
      return fail("bad depth: " + std::string(text) + " (a whole number from 1 to 20)");
    }
  }
  const chess::Expected<chess::FenPosition> pos = chess::ParseFEN(argv[takesDepth ? 3 : 2]);
  if (!pos.ok()) return fail(pos.Err->Message);
  const chess::Board& board = pos.Value.board;
  const std::int64_t side = pos.Value.SideToMove;

  if (command == "perft"sv) {
    print(std::to_string(chess::Perft(board, side, depth)) + "\n");
  } else if (command == "divide"sv) {
    std::string out;
    std::int64_t total = 0;
    for (const chess::DivideLine& line : chess::Divide(board, side, depth)) {
      total += line.Nodes;
      out += chess::MoveToAlgebraic(line.Move) + ": " + std::to_string(line.Nodes) + "\n";
    }
    print(out + "\nNodes searched: " + std::to_string(total) + "\n");
  } else if (command == "moves"sv) {
    std::string out;
    for (const chess::Move& m : board.generateLegalMoves(side)) {
      if (!out.empty()) out += ' ';
      out += chess::MoveToAlgebraic(m);
    }
    print(out + "\n");
  } else if (command == "eval"sv) {
    print(std::to_string(chess::evaluate(board)) + "\n");
  } else {
    const chess::Expected<std::string> best = chess::GetBestMove(board, side);
    if (!best.ok()) {
      print(best.Err->Message + "\n");
      return 1;
    }
    print(best.Value + "\n");
  }
  return 0;
}
