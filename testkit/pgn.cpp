// PGN read back by Debian's pgn-extract, an independent reader: it replays
// every move, checks the result token, and writes the final position's FEN.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "testkit/testkit.h"

namespace chess::testkit {

std::optional<std::string> FindProgram(std::string_view name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream in(path);
    for (std::string dir; std::getline(in, dir, ':');) dirs.push_back(dir.empty() ? "." : dir);
  }
  dirs.push_back("/usr/games");
  for (const std::string& dir : dirs) {
    const std::string candidate = dir + "/" + std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

PgnReplay ReplayWithPgnExtract(const std::string& pgn) {
  PgnReplay r;
  const std::optional<std::string> program = FindProgram("pgn-extract");
  if (!program) return r;
  // Its diagnostics go to a log file of their own (-l), so that an empty log
  // means a clean replay; -F adds the final FEN as a comment.
  char logPath[] = "/tmp/chess-pgn-extract-XXXXXX";
  const int logFd = mkstemp(logPath);
  if (logFd < 0) return r;
  close(logFd);
  const RunResult run = RunProgram(*program, {"-s", "-F", std::string("-l") + logPath}, pgn);
  std::ifstream logFile(logPath);
  const std::string log((std::istreambuf_iterator<char>(logFile)),
                        std::istreambuf_iterator<char>());
  std::remove(logPath);
  r.Installed = run.status >= 0;
  r.Output = run.out + log;
  // The last comment holding a quoted text is the FEN: { "...FEN..." }.
  const std::size_t open = run.out.rfind("{ \"");
  const std::size_t close = open == std::string::npos ? open : run.out.find("\" }", open);
  if (close != std::string::npos) r.FinalFEN = run.out.substr(open + 3, close - open - 3);
  r.Ok = r.Installed && run.status == 0 && log.empty() && !r.FinalFEN.empty();
  return r;
}

}  // namespace chess::testkit
