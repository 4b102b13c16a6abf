// chess-hostile's command line: which attacks to run and at which sizes.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace chess::hostile {

// The attacks, in the order they run.
inline const std::vector<std::string> AttackNames = {"idle",    "partial", "ghost",
                                                     "hostage", "console", "signals"};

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
  bool Holder = false;               // internal: run as a socket holder
  bool Help = false;                 // --help: the usage text, nothing run
};

// Reads the command line (argv[0] locates the chess executable by default).
// Fails with a one-line message naming the bad argument.
Expected<Options> ParseOptions(const std::vector<std::string>& args);

extern const char* const UsageText;

}  // namespace chess::hostile
