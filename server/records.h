// The server's game records: every finished game appended as PGN to one file
// per node, on disk before the room's connections close. Private to server/.
//
// Who writes: the room thread that ends the room, itself, before it closes the
// room's connections. A writer thread would free the room thread from the
// wait, but the room could not close until the writer had said "on disk", so
// the room thread would have to park the room and come back for it: more
// machinery, for a wait that is about one fdatasync (a millisecond on this
// machine's disk) once per game. Writes take turns on one lock, so a record is
// never interleaved with another and a short write can be taken back; the
// fdatasync comes after, outside it, and is shared: the room threads that
// wrote while one fdatasync ran are all covered by the next (1,000 games that
// ended together took 431 of them).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "game/game.h"

namespace chess {

// How a game ended, as its record says it.
enum class GameEnding {
  Checkmate,
  Stalemate,
  Resignation,
  Time,         // a flag fell
  Abandonment,  // the side to move sent nothing for too long
  Repetition,
  FiftyMoves,
  Material,     // neither side can mate
  Agreement,
  PlayerLeft,   // a player's connection ended, it sent QUIT, or it stopped reading
  ServerStopped,
};

// The exact reason, for the record's Ending tag: "checkmate", "stalemate",
// "resignation", "time", "abandonment", "threefold repetition",
// "fifty-move rule", "insufficient material", "agreement", "player left",
// "server stopped".
std::string_view GameEndingText(GameEnding how);
// The Termination tag as PGN readers know it: "normal" for an ending by the
// rules or by a player's word, "time forfeit", "abandoned" for abandonment and
// a player leaving, "unterminated" for a game the server stopped.
std::string_view PgnTermination(GameEnding how);

// How a room's game ended, told from the game: a result with the side to move
// mated is checkmate, a draw stalemate, another result a resignation (or an
// abandonment, which the game does not tell apart); no result is a player who
// left, or the server stopping when `stopping`.
GameEnding EndingOf(const Game& game, bool stopping);

// What a room tells of its game once it has ended.
struct FinishedGame {
  std::string Site;         // the node, or the host's name
  std::string Room;         // the room's ID
  std::string White, Black;                // the players' names
  std::string WhiteAddress, BlackAddress;  // "" when not known
  std::string TimeControl;                 // "" without clocks
  std::string Date;                        // "" for today
  std::vector<std::string> Moves;          // as played, in coordinates
  GameResult Result = GameOngoing;
  GameEnding How = GameEnding::PlayerLeft;
};

// The game as one PGN record: the roster (Event "chess server", Round "-"),
// then Room, WhiteAddress, BlackAddress, TimeControl ("-" without clocks),
// Termination and Ending. Fails with WritePGN's message when the moves do not
// follow from the initial position.
Expected<std::string> FinishedGamePGN(const FinishedGame& game);

// One node's file of records, open for appending while the server runs.
// Safe from any thread.
struct GameRecords {
  std::string Path;
  int Fd = -1;
  // One record written at a time, so that a failed one can be taken back;
  // Appended counts the records written so far.
  std::mutex WriteMutex;
  std::uint64_t Appended = 0;  // guarded by WriteMutex
  // One fdatasync at a time; each covers every record written before it
  // began, so the writers that waited for it need none of their own.
  std::mutex SyncMutex;
  std::uint64_t Synced = 0;  // records known on disk; guarded by SyncMutex
  // Records written and on disk, and records that could not be written (the
  // disk full, the file gone bad); read by anyone, at any time.
  std::atomic<std::uint64_t> Written{0};
  std::atomic<std::uint64_t> WritesFailed{0};

  GameRecords() = default;
  GameRecords(const GameRecords&) = delete;
  GameRecords& operator=(const GameRecords&) = delete;
  ~GameRecords();
};

// The file for `node`'s records in `dir`: DIR/NODE.pgn, or DIR/games.pgn
// without a node name. Opened (made if need be) for appending, so that a
// directory that cannot take it fails now: "cannot write game records to
// DIR/games.pgn: Permission denied".
Expected<std::unique_ptr<GameRecords>> OpenGameRecords(const std::string& dir,
                                                       const std::string& node);

// Appends `game` in one write and waits until it is on disk. On failure the
// file is cut back to where it was, WritesFailed goes up, and the error says
// why: "game record of game-3 not written: No space left on device".
std::optional<Error> AppendGameRecord(GameRecords& records, const FinishedGame& game);

}  // namespace chess
