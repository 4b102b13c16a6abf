// The console client for the multiplayer server: connects, introduces itself,
// waits to be paired, then shows what the server sends and forwards the user's
// lines until the game or the connection ends. It keeps no game state: all it
// knows of the game is the server's text.
#pragma once

#include <string>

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

// The live client for people at a terminal: the same game against the server
// at `addr`, but the server and the keyboard are read at once, so every
// message shows the moment it arrives; the prompt names the side to move, an
// empty line redraws the board instead of being sent, resign asks first, and
// the end of the game is said in words. On a terminal it edits the line with
// libedit and keeps the half-typed line below arriving boards; from a pipe it
// reads whole lines. The server's control bytes are shown escaped, as in the
// alternating client. Ends the process with status 1 when the connection
// cannot be opened, after the same "Error connecting to ADDR: REASON" line.
void PlayLive(const std::string& addr);

// PlayLive on the descriptors `inFd` and `outFd` (neither owned nor closed);
// the line editor is used only when they are standard input and output and
// both are terminals. Returns false, after the error line, when the
// connection cannot be opened; true once the session is over. One thread.
// Ignores SIGPIPE for the whole process.
bool RunLiveClient(const std::string& addr, int inFd, int outFd);

}  // namespace chess
