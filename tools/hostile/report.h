// How chess-hostile prints what it measured: a block of lines per attack as it
// finishes, and at the end one table of every attack and the failed checks.
#pragma once

#include <vector>

#include "tools/hostile/attacks.h"

namespace chess::hostile {

// The attack's block: what was done, the honest games, the server's usage,
// the attack's own figures, and its failures (one line each) or "ok".
void PrintFigures(const Figures& f);

// The summary table (Markdown, to paste into a note), then "OK" or one line
// per failed check. Returns the exit status: 0 when nothing failed, else 1.
int PrintSummary(const std::vector<Figures>& all);

}  // namespace chess::hostile
