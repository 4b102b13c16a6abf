// What the server tools (chess-soak, chess-hostile, chess-load) share beside
// the test kit: console lines, the greeting, the game both players of a room
// can replay from the room's ID alone, and percentiles.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "game/game.h"
#include "testkit/testkit.h"

namespace chess::tools {

using Clock = std::chrono::steady_clock;

// Console output: one write per line, flushed at once.
void PrintLine(const std::string& line);

// The test kit's loopback client, server process and /proc readers, by the
// names the tools have always used.
using testkit::Conn;
using testkit::Describe;
using testkit::DescribeExit;
using testkit::FreeLoopbackPort;
using testkit::OpenFileLimitOf;
using testkit::RaiseFileLimit;
using testkit::ReadRssKiB;
using testkit::ServerProcess;
using testkit::Usage;
using testkit::UsageOf;
using testkit::WaitMs;

// "CHESS-SERVER v1.0\n".
const std::string& Greeting();

// The honest game: both players of room `roomID` choose the same move at every
// ply from the room's ID alone (a random legal game, a fool's mate for one room
// in four, RESIGN after MaxPlies), so each knows every Board block it must
// receive.
inline constexpr int MaxPlies = 40;
std::string ChosenMove(const std::string& roomID, const chess::Game& g, int ply);

// After the honest game's RESIGN in game `g` (the position it was sent in):
// reads `c` to its close, which may bring one last block showing the
// resignation and nothing else. Nothing when so; otherwise what went wrong.
std::optional<std::string> CheckResignedClose(Conn& c, const chess::Game& g);

// The nearest-rank percentile `p` (0..1) of sorted samples; 0 when empty.
double Percentile(const std::vector<double>& sorted, double p);

}  // namespace chess::tools
