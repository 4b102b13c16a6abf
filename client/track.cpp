#include "client/track.h"

#include <string_view>

#include "base/text.h"

namespace chess::client {

namespace {

// The square a diagram letter stands for; nothing for any other character.
std::optional<Square> squareOf(char c) {
  if (c == '.') return Square{};
  const bool black = c >= 'a' && c <= 'z';
  const char upper = black ? static_cast<char>(c - 'a' + 'A') : c;
  const std::size_t piece = PieceLetters.find(upper);
  if (piece == std::string_view::npos || piece == 0) return std::nullopt;
  return Square{static_cast<std::int64_t>(piece), black ? Black : White};
}

}  // namespace

ShownBlock ReadBlock(const std::vector<std::string>& lines) {
  ShownBlock shown;
  // 1. The diagram: ranks 8 to 1 on lines 1 to 8, a letter every third
  //    column from the fourth.
  bool diagram = lines.size() >= 10;
  for (std::size_t r = 0; diagram && r < 8; ++r) {
    const std::string& line = lines[r + 1];
    diagram = line.size() >= 26;
    for (std::size_t c = 0; diagram && c < 8; ++c) {
      const std::optional<Square> sq = squareOf(line[3 + 3 * c]);
      diagram = sq.has_value();
      if (diagram) shown.Grid[r][c] = *sq;
    }
  }
  // 2. Only the engine's text exactly counts as a board: drawn again from the
  //    grid read, it must give the same ten lines.
  if (diagram) {
    Board drawn;
    drawn.Grid = shown.Grid;
    const std::string text = drawn.Display(0);
    std::size_t at = 0;
    for (std::size_t i = 0; diagram && i < 10; ++i) {
      const std::size_t end = text.find('\n', at);
      diagram = end != std::string::npos && text.compare(at, end - at, lines[i]) == 0;
      at = end + 1;
    }
  }
  shown.HasDiagram = diagram;
  if (!diagram) shown.Grid = {};
  // 3. What follows the diagram: the status line or a banner.
  if (diagram) shown.Rest.assign(lines.begin() + 10, lines.end());
  shown.Said = ReadBoardBlock(lines);
  shown.ToMove = shown.Said.ToMove;
  if (shown.Said.End == BlockEnd::Checkmate) {
    shown.Banner = shown.Said.Winner == White ? WhiteWins : BlackWins;
  }
  if (shown.Said.End == BlockEnd::Stalemate) shown.Banner = Draw;
  return shown;
}

std::optional<Move> MoveBetween(const Board& before, std::int64_t color, const Grid& after) {
  for (const Move& m : before.generateLegalMoves(color)) {
    Board tried = before.ScratchCopy();
    tried.applyMove(m);
    if (tried.Grid == after) return m;
  }
  return std::nullopt;
}

std::string BlacksDiagram(const Grid& grid) {
  Board b;
  b.Grid = grid;
  // The engine's drawing from Black's side, without the check notice that
  // may follow its ten lines: the block's own notice stays where it is.
  std::string text = DisplayFromSide(b, Black, Black);
  std::size_t kept = 0;
  for (int line = 0; line < 10; ++line) {
    const std::size_t end = text.find('\n', kept);
    if (end == std::string::npos) break;
    kept = end + 1;
  }
  text.resize(kept);
  return text;
}

std::string ClocksShown(std::int64_t whiteMs, std::int64_t blackMs, std::int64_t running,
                        std::int64_t elapsedMs) {
  if (running == White) whiteMs -= elapsedMs;
  if (running == Black) blackMs -= elapsedMs;
  return "White " + ClockText(whiteMs) + "  Black " + ClockText(blackMs);
}

int MsUntilClockTextChanges(std::int64_t remainingMs) {
  if (remainingMs < 100) return -1;
  const std::int64_t step = remainingMs < 10000 ? 100 : 1000;
  // The text is cut down: it changes once the time falls below the multiple
  // of the step it stands at (ten seconds is one, where the tenths appear).
  return static_cast<int>(remainingMs % step + 1);
}

}  // namespace chess::client
