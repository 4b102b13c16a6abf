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

}  // namespace chess
