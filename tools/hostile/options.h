// chess-hostile's command line: which attacks to run and at which sizes.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace chess::hostile {

// The attacks, in the order they run.
inline const std::vector<std::string> AttackNames = {
    "idle",          "partial", "ghost",    "newcomer-fin", "newcomer-rst", "refill", "squat-cap",
    "squat-abandon", "hostage", "flooding", "console",      "relay",        "drain",  "signals"};

struct Options {
  std::string Chess;                 // the chess executable
  bool Quick = false;                // the short form, for CI
  std::vector<std::string> Attacks;  // names from AttackNames, in that order
  int Idle = 19000;                  // sockets that never send a byte
  int Partial = 19000;               // sockets holding a partial line
  int GhostSeconds = 20;             // length of the HELLO-then-close flood
  int GhostRate = 50;                // departing players per second
  int Hostages = 20;                 // rooms with a player that never reads
  int ConsoleRooms = 100;            // paced rooms while the console stalls
  int StallSeconds = 10;             // how long the console is not read
  int DeadlineSeconds = 30;          // the server's hello deadline
  long ServerFiles = 0;              // the server's open-file limit (0: ours)
  int Newcomers = 40;                // honest players beside the ghost newcomers
  int RefillSeconds = 40;            // honest games while the idle attacker refills
  int RefillRate = 10000;            // its new silent sockets per second, at most
  int Squat = 20000;                 // squatting connections (pairs that never move)
  int MaxPerSource = 64;             // the server's cap per address against squatting
  int AbandonSeconds = 60;           // the server's abandonment window against squatting
  int DrainWindow = 10;              // the abandonment window when draining an idle room
  int FloodRooms = 20;               // paced honest rooms on the flooders' room thread
  int FloodBytes = 65536;            // junk lines a flooder sends at once
  int FloodEveryMs = 250;            // how often it does
  int FloodSeconds = 8;              // each phase: no flooder, one, four
  int RelayFlood = 20000;            // idle connections to the relay port
  std::string ServerCpus;            // the server's cores ("" : as ours), e.g. "0,1"
  bool PlainServer = false;          // start servers without the limits some attacks use
  bool Holder = false;               // internal: run as a socket holder
  bool Help = false;                 // --help: the usage text, nothing run
};

// Reads the command line (argv[0] locates the chess executable by default).
// Fails with a one-line message naming the bad argument.
Expected<Options> ParseOptions(const std::vector<std::string>& args);

extern const char* const UsageText;

}  // namespace chess::hostile
