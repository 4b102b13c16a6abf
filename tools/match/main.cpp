// chess-match: plays UCI engines against each other and reports the score,
// the Elo difference with its interval and the reply times (tools/match/match.h).
#include <cmath>
#include <string>
#include <vector>

#include "tools/harness.h"
#include "tools/match/match.h"

using chess::tools::PrintLine;
using namespace chess::match;

namespace {

// Carries out what the command line asks for: the usage text, a check of the opening book by an
// engine's evaluation, or a match with its report. Steps that can fail hand back an Expected,
// whose message is printed under the chess-match prefix before the program ends. The exit status
// tells the cases apart: 2 for a bad command line, 1 for a run that failed or a check that did not
// pass, 0 otherwise.
int checkBook(const CommandLine& c) {
  const std::vector<Opening>& book = c.Match.Book.empty() ? BuiltInBook() : c.Match.Book;
  const EngineConfig sf{"stockfish", {c.StockfishPath}, {}};
  const chess::Expected<std::vector<BookEval>> evals = EvaluateBook(book, sf, c.CheckDepth);
  if (!evals.ok()) {
    PrintLine("chess-match: " + evals.Err->Message);
    return 1;
  }
  int beyond = 0;
  for (const BookEval& e : evals.Value) {
    // The bound itself passes: with the default MaxEval of 60, -60 is within it and -61 is beyond.
    const bool off = std::abs(e.Centipawns) > c.MaxEval;
    beyond += off;
    std::string line = e.Centipawns >= 0 ? "+" : "";
    line.append(std::to_string(e.Centipawns)).append(" cp  ").append(e.Name);
    if (off) line.append("  (beyond ").append(std::to_string(c.MaxEval)).append(")");
    PrintLine(line);
  }
  PrintLine(std::to_string(evals.Value.size()) + " openings at depth " +
            std::to_string(c.CheckDepth) + ", " + std::to_string(beyond) + " beyond " +
            std::to_string(c.MaxEval) + " cp");
  return beyond == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const chess::Expected<CommandLine> cl = ParseCommandLine(args, argv[0]);
  if (!cl.ok()) {
    PrintLine("chess-match: " + cl.Err->Message);
    return 2;
  }
  const CommandLine& c = cl.Value;
  if (c.Help) {
    PrintLine(std::string(UsageText.substr(0, UsageText.size() - 1)));
    return 0;
  }
  if (c.CheckBook) return checkBook(c);
  // Quiet holds back only the lines RunMatch logs; the report and the errors go to PrintLine
  // directly.
  const auto log = [&](const std::string& line) {
    if (!c.Quiet) PrintLine(line);
  };
  const chess::Expected<std::vector<PairingResult>> results = RunMatch(c.Match, log);
  if (!results.ok()) {
    PrintLine("chess-match: " + results.Err->Message);
    return 1;
  }
  for (const PairingResult& r : results.Value) {
    for (const std::string& line : FormatPairing(r)) PrintLine(line);
  }
  // Comes after the report, so that a run failing here still shows the figures of both sides.
  if (c.FailOnFault && AnyFault(results.Value)) {
    PrintLine("chess-match: an engine made an illegal move, lost on time, failed or broke the protocol");
    return 1;
  }
  return 0;
}
