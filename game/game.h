// One game in progress: the referee shared by local play and every server room.
// No input or output: operations work on memory and return text or errors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/board.h"

namespace chess {

// The outcome of a game. Plain integers: Render shows nothing for other values.
using GameResult = std::int64_t;
inline constexpr GameResult GameOngoing = 0;
inline constexpr GameResult WhiteWins = 1;
inline constexpr GameResult BlackWins = 2;
inline constexpr GameResult Draw = 3;

// The draw rules and the record of a game, for the front ends that keep one
// (the player's dialogue, the live client, the match runner, the server's
// records). Game above knows no draw but stalemate, and keeps it that way.
// In draws.cpp and record.cpp.

// What ended a game by the rules of the position alone.
enum class Termination {
  None,
  Checkmate,
  Stalemate,
  ThreefoldRepetition,   // the same position for the third time
  FiftyMoveRule,         // 100 plies without a capture or a pawn move
  InsufficientMaterial,  // no sequence of moves can mate
};

// "checkmate", "stalemate", "threefold repetition", "the fifty-move rule",
// "insufficient material"; "" for None.
std::string_view TerminationText(Termination t);

// A position as the repetition rule compares positions: the same pieces on the
// same squares, the same side to move, the same castling rights, and the same
// en passant capture. The en passant square counts only when a legal en
// passant capture exists, so a double step that no pawn can take does not
// make the position differ from the same one reached otherwise. Packed into
// 67 bytes (a board is 1 KB), since a game keeps one per ply.
struct PositionKey {
  std::array<std::uint8_t, 64> Squares{};  // piece code + 8 * colour code, a8..h1
  std::uint8_t SideToMove = 0;
  std::uint8_t Castling = 0;   // bits 1, 2, 4, 8: K, Q, k, q
  std::int8_t EnPassant = -1;  // the square's index (row * 8 + column), or -1

  friend bool operator==(const PositionKey&, const PositionKey&) = default;
};

PositionKey KeyOf(const Board& b, std::int64_t sideToMove);

// True when neither side can ever mate, whatever is played: no pawn, rook or
// queen on the board, and either at most one knight or bishop in all (K v K,
// K+N v K, K+B v K), or only bishops, every one on squares of one colour (K+B
// v K+B with bishops on the same colour, and any number of such bishops). K+N
// v K+N, K+B v K+N and K+N+N v K are not: a mate exists there, if only with
// help.
bool InsufficientMaterial(const Board& b);

// The positions of one game and the half-move clock of each, for the
// repetition and fifty-move rules. Keeps every position since Start (not only
// those since the last capture), so that Pop can take back any move. A plain
// value; one task at a time.
struct DrawTracker {
  std::vector<PositionKey> Keys;     // oldest first; Keys.back() is the position now
  std::vector<std::int64_t> Clocks;  // the half-move clock of each

  // Forgets everything and starts from `b` with `sideToMove` to move.
  void Start(const Board& b, std::int64_t sideToMove, std::int64_t halfMoveClock = 0);
  // Records `m`, a legal move of the side to move on `before`, which gave
  // `after`. A capture or a pawn move sets the clock back to 0.
  void Push(const Board& before, const Move& m, const Board& after);
  // The same, told whether the move was a capture or a pawn move, and who is
  // to move on `after`.
  void Push(const Board& after, std::int64_t sideToMove, bool captureOrPawn);
  // Whether `m`, on `before`, is a capture or a pawn move.
  static bool Resets(const Board& before, const Move& m);
  // Takes back the last Push; does nothing at the start position.
  void Pop();

  // How many times the position now has stood, this time included (1 or more;
  // 0 before Start).
  int Repetitions() const;
  std::int64_t HalfMoveClock() const { return Clocks.empty() ? 0 : Clocks.back(); }
};

// How a Game ended: on the board, or by what a player did or failed to do.
enum class EndReason {
  None,  // not over, or marked over by hand
  Checkmate,
  Stalemate,
  Resignation,
  Abandonment,  // the side to move sent nothing for too long
  Time,         // the flag of the side to move fell (a draw when the other cannot mate)
  Repetition,   // the draw rules: threefold repetition
  FiftyMoves,   // the draw rules: the fifty-move rule
  Material,     // the draw rules: insufficient material
  Agreement,    // both sides agreed to a draw
};

// "checkmate", "stalemate", "resignation", "abandonment", "time",
// "threefold repetition", "the fifty-move rule", "insufficient material",
// "agreement"; "" for None.
std::string_view EndReasonText(EndReason r);

// A game: its board, the side to move, whether and how it has ended, and the
// move counter of the status line (1 at the start, raised when White moves).
// While Over is false, Result is GameOngoing and End is None. End may stay None
// for a game someone marked over by hand; Render then goes by Result alone. A
// Game has no lock of its own: one task at a time.
struct Game {
  chess::Board Board;
  std::int64_t Turn = White;
  bool Over = false;
  GameResult Result = GameOngoing;
  std::int64_t MoveNum = 1;
  EndReason End = EndReason::None;
  // With the draw rules (set before the first move), threefold repetition,
  // the fifty-move rule and insufficient material end the game drawn; Draws
  // is kept only then.
  bool DrawRules = false;
  DrawTracker Draws;
  // With clocks, what the status line shows: the milliseconds each side has
  // left (White's, Black's), kept by whoever runs the clocks.
  std::optional<std::array<std::int64_t, 2>> Clocks;

  // Plays move text for the side to move. On success returns the input
  // unchanged, having appended it to MoveHistory, passed the turn and detected
  // checkmate or stalemate. On failure returns an empty text and the error
  // ("game is over", a ParseMove message, "no %s piece on %s", "illegal move: %s")
  // and leaves the game exactly as it was.
  Expected<std::string> MakeMove(std::string_view input);

  // `colour` gives the game up: the other side wins. A game already over keeps
  // its result. The banner is the winner's, as for a mate.
  void Resign(std::int64_t colour);
  // The same, for a side that abandoned the game.
  void Abandon(std::int64_t colour);
  // The side to move has run out of time: the other side wins, or it is a
  // draw when the other side cannot mate (a lone king, or material with which
  // nobody can).
  void Flag();
  // Both sides agree to a draw.
  void AgreeDraw();

  // The board diagram (with the check notice for the side to move), then the
  // status line "\n  Move N | COLOUR to move\n" or, once over, the result banner.
  std::string Render() const;
};

// A game in the initial position, White to move, move 1.
Game NewGame();

// How the position ends the game, if it does. Checkmate and stalemate come
// first (a mate given on the hundredth ply wins), then threefold repetition,
// the fifty-move rule and insufficient material, all three drawn.
struct Outcome {
  GameResult Result = GameOngoing;
  Termination Reason = Termination::None;
};

Outcome Adjudicate(const Board& b, std::int64_t sideToMove, const DrawTracker& draws);

// A game as it is kept: where it started, the moves played and their SAN, the
// position after each, and the draw tracker. Plays only legal moves; it goes
// on past an Outcome if asked to (the caller decides when a game ends). A
// plain value; one task at a time.
struct GameRecord {
  FenPosition Start;
  std::vector<Move> Moves;
  std::vector<std::string> Sans;     // Sans[i] is the SAN of Moves[i]
  std::vector<chess::Board> Boards;  // Boards[i]: the position after i plies
  DrawTracker Draws;

  const chess::Board& Current() const { return Boards.back(); }
  // The side to move now.
  std::int64_t Turn() const;
  // The number of the move being played now (as in FEN: raised after Black's).
  std::int64_t FullMoveNumber() const;

  // Plays `m` for the side to move and returns its SAN, or fails with
  // "illegal move: e2e5" (its coordinates), leaving the record as it was.
  Expected<std::string> Play(const Move& m);
  // Reads `text` with ParseSAN (SAN or coordinates) and plays it; fails with
  // ParseSAN's message.
  Expected<std::string> PlayText(std::string_view text);
  // Takes back the last move; false when there is none.
  bool Undo();

  // Adjudicate on the position now.
  chess::Outcome Outcome() const;
  // The FEN of the position now, with both counters.
  std::string FEN() const;
  // The moves in SAN with their numbers: "1. e4 e5 2. Nf3", "5... Nf6 6. Qe2";
  // "" when none was played.
  std::string MoveList() const;
};

// A record of a game from `start` (the initial position by default).
GameRecord NewGameRecord();
GameRecord NewGameRecord(const FenPosition& start);

// The FEN of the initial position.
inline constexpr std::string_view InitialFEN =
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// Portable Game Notation, written. In pgn.cpp.

// The tags of a PGN game. The seven of the roster always come first, in this
// order, with "?" (and "????.??.??") for what is unknown; Result is not among
// them because it follows from the result given to WritePGN. Extra tags
// (Termination, TimeControl, ...) follow in the order given; SetUp and FEN are
// written by WritePGN itself for a game from another position than the
// initial one, and are not to be given here.
struct PgnTags {
  std::string Event = "?";
  std::string Site = "?";
  std::string Date = "????.??.??";
  std::string Round = "?";
  std::string White = "?";
  std::string Black = "?";
  std::vector<std::pair<std::string, std::string>> Extra;
};

// "1-0", "0-1", "1/2-1/2", or "*" for a game that goes on.
std::string_view ResultToken(GameResult result);

// Today's date (UTC) as PGN writes it, YYYY.MM.DD.
std::string PgnDate();

// A game as PGN: the tag section, an empty line, the movetext (SAN, move
// numbers, "N..." when Black moves first, then `comment` in braces if not
// empty, then the result token) in lines under 80 characters, and an empty
// line. Tag values are escaped ('\' and '"'), line breaks in them and in the
// comment become spaces, and '}' in the comment is left out. Fails with
// "move N is not legal: e2e5" when `moves` do not follow from `start`.
Expected<std::string> WritePGN(const PgnTags& tags, const FenPosition& start,
                               const std::vector<Move>& moves, GameResult result,
                               std::string_view comment = "");
// The same for a record's start and moves.
std::string WritePGN(const PgnTags& tags, const GameRecord& record, GameResult result,
                     std::string_view comment = "");

// The file a game is to be kept in, opened before the game so that a name that
// cannot be written is said at once. It is not emptied then: a game that is
// never written (no server, killed, interrupted) leaves what the file held, and
// a file this opening made is removed again. In pgn_file.cpp.
struct PgnFile {
  std::string Path;
  int Fd = -1;           // -1: none (no name given, or already written or closed)
  bool Created = false;  // the opening made the file
};
// "cannot write PATH: No such file or directory".
Expected<PgnFile> OpenPgnFile(const std::string& path);
// Replaces the file's contents with `text` and closes it; fails with
// "PATH: No space left on device".
std::optional<Error> WritePgnFile(PgnFile& file, std::string_view text);
// Closes a file that was not written, removing it if the opening made it.
void DiscardPgnFile(PgnFile& file);

}  // namespace chess
