// The live client's reading of the server's boards: a Board block read back
// into a position, the one legal move that leads to it from the position the
// client keeps, and the diagram drawn from Black's side. Private to the client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "game/game.h"
#include "protocol/protocol.h"

namespace chess::client {

// What a Board block shows, read back.
struct ShownBlock {
  // The first ten lines are the engine's diagram, exactly: Grid holds it, and
  // the lines after it are in Rest (the check notice, the status line or the
  // banner, and the empty lines among them).
  bool HasDiagram = false;
  chess::Grid Grid{};
  std::vector<std::string> Rest;
  // What the text says of the game: the side to move, the clocks, the end.
  BlockReading Said;
  // The side the status line gives the move to (White or Black), 0 without one.
  std::int64_t ToMove = 0;
  // The result a checkmate or stalemate banner announces; GameOngoing without
  // one. The banner of a win says "CHECKMATE" whether the game ended by mate
  // or by resignation.
  GameResult Banner = GameOngoing;
};

// Reads a block's lines (without their line feeds). Never fails: a block
// that is no board of ours has HasDiagram false.
ShownBlock ReadBlock(const std::vector<std::string>& lines);

// The legal move of `color` on `before` that leaves exactly `after` on the
// board; none when no legal move does (two moves never leave the same grid).
std::optional<Move> MoveBetween(const Board& before, std::int64_t color, const Grid& after);

// The diagram of `grid` as Black sees it across the table (rank 1 on top,
// file h on the left): the engine's DisplayFromSide, its ten lines only.
std::string BlacksDiagram(const Grid& grid);

// The two clocks a clocked block gave, as they stand `elapsedMs` after it
// came: the clock of `running` (White or Black; 0 for none) counts down,
// never below zero. "White 4:58  Black 4:57", as the status line writes them.
std::string ClocksShown(std::int64_t whiteMs, std::int64_t blackMs, std::int64_t running,
                        std::int64_t elapsedMs);

// How long until a clock showing `remainingMs` shows another text: the next
// whole second, or tenth under ten seconds; -1 once it shows zero.
int MsUntilClockTextChanges(std::int64_t remainingMs);

}  // namespace chess::client
