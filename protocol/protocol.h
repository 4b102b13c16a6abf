// The line protocol between the server and a player's client: the keywords, the
// exact bytes of every server message, the line limits, and the white-space
// trimming both ends apply before comparing a line with a keyword. The one
// vocabulary of the wire, used by the server, the client and the tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// TrimSpace, the trimming both ends apply, lives with the program's one
// definition of white space.
#include "base/text.h"

namespace chess {

inline constexpr std::string_view GreetingText = "CHESS-SERVER v1.0";
inline constexpr std::string_view HelloWord = "HELLO";
inline constexpr std::string_view WaitingWord = "WAITING";
inline constexpr std::string_view MatchedWord = "MATCHED";
inline constexpr std::string_view BoardWord = "BOARD";
inline constexpr std::string_view ErrorWord = "ERROR";
inline constexpr std::string_view ResignWord = "RESIGN";
inline constexpr std::string_view QuitWord = "QUIT";
inline constexpr std::string_view RefusalText = "ERROR expected HELLO";

// The longest line the server takes in from a player before its line feed. A
// longer line counts as a failed read. Hello, moves and the commands are a few
// bytes; the cap is what bounds the memory one connection can hold with a
// partial line, so it is small. The client never sends a longer typed line.
inline constexpr std::size_t MaxLineBytes = 4 * 1024;

// The longest line the client takes in from the server before its line feed.
// The longest reply the server ever sends is the echo of a refused line of
// MaxLineBytes inside its error text, so every reply fits with room to spare,
// while an endless line from a broken server still cannot exhaust memory.
inline constexpr std::size_t MaxServerLineBytes = 64 * 1024;

// "MATCHED <roomID> <colour>\n".
std::string MatchedLine(std::string_view roomID, std::string_view colour);

// "BOARD\n<rendered>\n": the header, the rendered game text (which ends with its
// own line feed) and the closing empty line.
std::string BoardBlock(std::string_view rendered);
// The same block appended to `out`, for a caller that keeps one buffer.
void AppendBoardBlock(std::string& out, std::string_view rendered);

// "ERROR <message>\n".
std::string ErrorLine(std::string_view message);

// Draw offers, when the server plays by the draw rules. A player's "DRAW"
// offers a draw, or accepts the opponent's pending offer; the opponent learns
// of an offer by DrawOfferedLine, and the offerer of its refusal (the
// opponent moved instead) by DrawDeclinedLine, before that move's board.
inline constexpr std::string_view DrawWord = "DRAW";
inline constexpr std::string_view DrawOfferedLine = "DRAW OFFERED";
inline constexpr std::string_view DrawDeclinedLine = "DRAW DECLINED";
// The message of the ERROR line for a second offer while one's own is pending.
inline constexpr std::string_view DrawAlreadyOffered = "draw already offered";

// Between the nodes of a fleet: the first line of a relayed connection,
// "RELAY <offer ID> <player name>\n", which names the offer it takes up; a
// node that may host the room itself adds the number of rooms it hosts
// ("RELAY <offer ID> <player name> <rooms>\n"). The answering node may send
// the same line back (without the count) when the room is the asker's to host.
inline constexpr std::string_view RelayWord = "RELAY";
std::string RelayLine(std::string_view offerID, std::string_view player,
                      std::optional<std::size_t> roomsHere = std::nullopt);

// A relay line read back (without its line feed): its fields split at runs of
// blanks, white space allowed after the last. Nothing when the line is not
// RELAY with an offer ID and a player name, has more fields, or its count is
// not a number. The fields are views into the line; whether
// the names are acceptable is the reader's to judge.
struct RelayRequest {
  std::string_view OfferID;
  std::string_view Player;
  std::optional<std::size_t> Rooms;
};
std::optional<RelayRequest> ParseRelayLine(std::string_view line);

// The health listener's one line: "OK rooms=R waiting=W\n", or DRAINING in
// place of OK while the node drains.
std::string HealthLine(bool draining, std::size_t rooms, std::size_t waiting);

// ---------------------------------------------------------------------------
// The rendered game text of a Board block, as the server writes it and the
// clients read it. Colours are the words "WHITE" and "BLACK". Every text here
// starts with the empty line that separates it from the diagram above.

// The words the clients' end-of-game test looks for in a block.
inline constexpr std::string_view WinsWord = "WINS";
inline constexpr std::string_view StalemateWord = "STALEMATE";

// "\n  Move N | COLOUR to move\n".
std::string StatusLine(std::int64_t moveNum, std::string_view toMove);
// With clocks: "\n  Move N | White 4:58  Black 5:00 | COLOUR to move\n".
std::string ClockedStatusLine(std::int64_t moveNum, std::int64_t whiteMs, std::int64_t blackMs,
                              std::string_view toMove);
// A clock's time as the status line shows it: "M:SS" (minutes not capped,
// "90:00"), under ten seconds with tenths ("0:07.3"), cut down, never below
// "0:00.0".
std::string ClockText(std::int64_t ms);
// How many milliseconds a ClockText stands for; nothing for any other text.
std::optional<std::int64_t> ParseClockText(std::string_view text);

// "\n  === CHECKMATE! WINNER WINS! ===\n" and "\n  === STALEMATE! DRAW ===\n".
std::string CheckmateBanner(std::string_view winner);
std::string StalemateBanner();
// The flag of `loser` has fallen: "\n  === LOSER'S TIME IS UP! WINNER WINS! ===\n",
// or, when the side with time left has no mating material,
// "\n  === LOSER'S TIME IS UP! WINNER CANNOT MATE: DRAW ===\n".
std::string TimeUpBanner(std::string_view loser, std::string_view winner, bool winnerCanMate);

// The draws the server's rules make, each with its own banner.
enum class DrawReason { Repetition, FiftyMoves, Material, Agreement };
// "\n  === DRAW BY THREEFOLD REPETITION ===\n", "... THE FIFTY-MOVE RULE ...",
// "... INSUFFICIENT MATERIAL ...", "... AGREEMENT ...".
std::string DrawBanner(DrawReason reason);

// The last text line of a rendered game, with or without clocks: a status
// line ("  Move 3 | BLACK to move") or a banner ("  === STALEMATE! DRAW ===").
// The empty line after it closes the Board block; the empty lines before it
// belong to the text.
bool EndsRenderedText(std::string_view line);

// A Board block from our server has 15 lines after its header; a misbehaving
// server that never sends the end of one must not make a client collect
// forever.
inline constexpr std::size_t MaxBlockLines = 64;

// The lines of one Board block as a client collects them after the BOARD
// line: up to the empty line after the rendered text, which closes the block
// and is not kept, or MaxBlockLines. A plain value.
struct BlockLines {
  std::vector<std::string> Lines;  // without their line feeds
  bool TextEnded = false;          // the status line or banner has come

  // Takes the next line (its line feeds are removed, nothing else). True once
  // the block is complete.
  bool Add(std::string line);
};

// How a Board block's text says the game ended.
enum class BlockEnd {
  None,       // the game goes on (or the block says nothing of its end)
  Checkmate,  // "=== CHECKMATE! X WINS! ===": a mate, or a resignation
  Stalemate,
  TimeUp,      // a flag fell and the other side wins
  TimeUpDraw,  // a flag fell against a side that cannot be mated
  Repetition,
  FiftyMoves,
  Material,
  Agreement,
  OtherWin,   // "WINS" somewhere in another text
  OtherDraw,  // some other "=== ... DRAW ... ===" banner
};

// What a Board block's lines (without their line feeds) say of the game,
// read from its text alone. Colours are 1 for White and 2 for Black, as the
// rules engine codes them; 0 for none.
struct BlockReading {
  std::int64_t MoveNumber = 0;  // the status line's "Move N"; 0 without one
  std::int64_t ToMove = 0;      // the status line's side; 0 without one
  std::int64_t InCheck = 0;     // the side the check notice names; 0 without one
  // The game is over: some line holds "WINS" or "STALEMATE", or a banner line
  // "=== ... DRAW ... ===" stands in the block.
  bool Over = false;
  BlockEnd End = BlockEnd::None;
  std::int64_t Winner = 0;  // the side a banner declares the winner; 0 for a draw
  std::int64_t Loser = 0;   // the side whose time ran out, for TimeUp and TimeUpDraw
  // The clocks of a clocked status line, in milliseconds.
  std::optional<std::int64_t> WhiteMs;
  std::optional<std::int64_t> BlackMs;
};

// Never fails: lines that are no status line, notice or banner are passed by.
BlockReading ReadBoardBlock(const std::vector<std::string>& lines);

}  // namespace chess
