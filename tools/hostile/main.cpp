// chess-hostile: runs a chess server through the attacks a single hostile
// client can make with ordinary tools, while honest pairs play, and reports
// what each attack did to the server and to the honest games.
//
//   chess-hostile [--chess PATH] [--quick] [--only LIST] [sizes...]
//
// Each attack gets a fresh `chess server 127.0.0.1:PORT` of its own (with the
// options its mend needs, unless --plain-server; its console on pipes we read,
// so that we can stop reading it), warmed up and measured (descriptors and
// resident memory from /proc) before, at the peak of and after the attack.
// Attack sockets that only sit there are held by child processes, since one
// process's descriptor limit cannot hold both ends. Every wait is bounded; the
// server, the holders and the relay attack's own redis-server die with us.
//
// Exits 0 when every check passed, 1 when one failed (each printed on one
// line), 2 for a bad command line.
#include <signal.h>

#include <string>
#include <vector>

#include "tools/harness.h"
#include "tools/hostile/attacks.h"
#include "tools/hostile/holder.h"
#include "tools/hostile/options.h"
#include "tools/hostile/report.h"

namespace {

chess::hostile::Figures runAttack(const std::string& name, const chess::hostile::Options& o) {
  if (name == "idle") return chess::hostile::RunIdle(o);
  if (name == "partial") return chess::hostile::RunPartial(o);
  if (name == "ghost") return chess::hostile::RunGhost(o);
  if (name == "newcomer-fin") return chess::hostile::RunNewcomer(o, false);
  if (name == "newcomer-rst") return chess::hostile::RunNewcomer(o, true);
  if (name == "refill") return chess::hostile::RunRefill(o);
  if (name == "squat-cap") return chess::hostile::RunSquatCap(o);
  if (name == "squat-abandon") return chess::hostile::RunSquatAbandon(o);
  if (name == "hostage") return chess::hostile::RunHostage(o);
  if (name == "flooding") return chess::hostile::RunFlooding(o);
  if (name == "relay") return chess::hostile::RunRelay(o);
  if (name == "drain") return chess::hostile::RunDrain(o);
  if (name == "console") return chess::hostile::RunConsole(o);
  return chess::hostile::RunSignals(o);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const chess::Expected<chess::hostile::Options> parsed =
      chess::hostile::ParseOptions(std::vector<std::string>(argv, argv + argc));
  if (!parsed.ok()) {
    chess::tools::PrintLine(parsed.Err->Message);
    chess::tools::PrintLine(chess::hostile::UsageText);
    return 2;
  }
  const chess::hostile::Options& o = parsed.Value;
  if (o.Help) {
    chess::tools::PrintLine(chess::hostile::UsageText);
    return 0;
  }
  if (o.Holder) return chess::hostile::RunHolder();
  chess::tools::RaiseFileLimit();

  std::vector<chess::hostile::Figures> all;
  for (const std::string& name : o.Attacks) {
    all.push_back(runAttack(name, o));
    chess::hostile::PrintFigures(all.back());
  }
  return chess::hostile::PrintSummary(all);
}
