// The console clients for the multiplayer server: connect, introduce
// themselves, wait to be paired, then show what the server sends and forward
// the user's moves until the game or the connection ends. The alternating
// client keeps no game state: all it knows of the game is the server's text.
// The live client follows the game with the rules engine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace chess {

// Plays one network game against the server at `addr` ("host:port", ":port",
// "[::1]:port") on standard input and output. Returns when the game, the
// connection or the user's input ends. When the connection cannot be opened it
// prints "Error connecting to ADDR: REASON" and ends the process with status 1.
void PlayMultiplayer(const std::string& addr);

// The same client with its console on the descriptors `inFd` and `outFd`, which
// it neither owns nor closes, so tests can drive it in-process. Returns false,
// after printing the error line, when the connection cannot be opened; true
// otherwise, once the session is over and the connection closed. One thread
// runs it from start to end, strictly alternating between one server message
// and one console line. Ignores SIGPIPE for the whole process, so a write to a
// peer that has gone comes back as an error instead of ending the process.
bool RunClient(const std::string& addr, int inFd, int outFd);

// The live client's options, from the words after "--live".
struct LiveOptions {
  std::string Address;
  bool ServerBoard = false;  // show the server's board text as it is, for Black too
  std::string PgnFile;       // write the game there as PGN when it ends; "" for none
  bool Help = false;         // --help: print LiveUsage instead
};

// Reads the words after "--live": the options and one address, in any order.
// Fails with a one-line message for an unknown option, --pgn without a name or
// a second address. An empty Address (none given) is left to the caller.
Expected<LiveOptions> ParseLiveArgs(const std::vector<std::string_view>& args);

// "Usage: chess connect --live [--server-board] [--pgn FILE] <host:port>" and
// a line on each option.
std::string_view LiveUsage();

// The live client for people at a terminal: the same game against the server
// at `options.Address`, but the server and the keyboard are read at once, so
// every message shows the moment it arrives. From the first board on it
// follows the game with the rules engine: it names every move in algebraic
// notation, takes moves in that notation or as coordinates (and sends
// coordinates), refuses an illegal move or one out of turn without sending
// it, lists the moves, tells a resignation from a checkmate, draws Black's
// board from Black's side, and writes the game as PGN when asked. A board
// that does not follow from the last by one legal move makes it say so and
// show the boards as they come. The prompt names the side to move, an empty
// line redraws the board, resign asks first. On a terminal it edits the line
// with libedit and keeps the half-typed line below arriving boards; from a
// pipe it reads whole lines, each once it can be played. The server's control
// bytes are shown escaped, as in the alternating client. Ends the process
// with status 1, after "Error connecting to ADDR: REASON", when the
// connection cannot be opened, and after "Error: cannot write FILE: REASON"
// when the PGN file cannot be created.
void PlayLive(const LiveOptions& options);

// PlayLive on the descriptors `inFd` and `outFd` (neither owned nor closed);
// the line editor is used only when they are standard input and output and
// both are terminals. Returns false, after the error line, when the
// connection or the PGN file cannot be opened; true once the session is over.
// One thread. Ignores SIGPIPE for the whole process.
bool RunLiveClient(const LiveOptions& options, int inFd, int outFd);

}  // namespace chess
