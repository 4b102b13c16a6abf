// chess-soak: runs a chess server through a storm of broken clients while real
// games are played, then checks that nothing was lost or left behind.
//
//   chess-soak [--chess PATH] [--seconds S] [--players N] [--faulters N]
//              [--idle N] [--skip KIND]...
//
// It starts `chess server 127.0.0.1:PORT` as a child process and, for S seconds
// (default 60), runs two kinds of threads against it:
//
// - Players play whole games. Both sides of a room choose the same moves from
//   the room's ID (a random legal game to mate, stalemate or a resignation, or
//   a fool's mate), so each player knows every Board block it must receive and
//   checks it byte for byte. A player paired with a broken client must see the
//   room end with the connection closing, never a wrong block or a hang.
// - Faulters open connections that break the rules, one kind after another:
//   never sending (hundreds are held open for the whole run), 10 MiB without a
//   line feed, random binary, a reset in the middle of a line (SO_LINGER 0),
//   a disconnect between HELLO and pairing, a disconnect in the middle of a
//   room, and HELLO followed at once by QUIT.
//
// Afterwards every room whose two players were both ours must have finished
// correctly on both sides, `status` must report the true counts (checked in a
// state built for it), every room the console announced must have ended, and the
// server's open descriptors and resident memory (from /proc/PID) must be back
// within a small margin of where they stood after a short warm-up. Prints the
// figures; exits 0 when every check passed, 1 otherwise, 2 for a bad command
// line or a server that would not start.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tools/soak/soak.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  using chess::tools::ServerProcess;
  using chess::tools::UsageOf;
  signal(SIGPIPE, SIG_IGN);
  const std::optional<chess::soak::Options> opts = chess::soak::ParseOptions(argc, argv);
  if (!opts) {
    chess::tools::PrintLine(std::string(chess::soak::UsageText));
    return 2;
  }
  const chess::soak::Options& o = *opts;
  chess::soak::Soak soak;
  chess::soak::Figures f;

  // 1. The server, on a port that was free a moment ago (retried if taken).
  ServerProcess server;
  int port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    port = chess::tools::FreeLoopbackPort();
    if (!server.Start(o.chess, port)) {
      server.Stop();
      port = 0;
    }
  }
  if (port == 0) {
    chess::tools::PrintLine("could not start " + o.chess + " server");
    return 2;
  }
  f.cold = UsageOf(server.Pid());

  // 2. A short warm-up with the whole mix, so that the baseline holds the
  // server's thread stacks and allocator arenas, not just its first page.
  chess::soak::Storm(soak, port, o, 3, std::min(o.idle, 50), 1);
  if (!chess::soak::Quiesce(server, port)) {
    // A server stuck this early would only stall every later step.
    soak.failures.Add("the server did not come to rest after the warm-up (" +
                      chess::tools::Describe(UsageOf(server.Pid())) + "); the storm was not run");
    server.Stop();
    return chess::soak::PrintFailures(soak.failures);
  }
  std::this_thread::sleep_for(200ms);
  f.baseline = UsageOf(server.Pid());
  f.warmCounts = server.Tally();
  soak.ResetCounts();

  // 3. The storm, sampling the server's usage every second.
  const auto began = chess::tools::Clock::now();
  f.peak = f.baseline;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      const chess::tools::Usage u = UsageOf(server.Pid());
      f.peak.fds = std::max(f.peak.fds, u.fds);
      f.peak.rssKiB = std::max(f.peak.rssKiB, u.rssKiB);
      std::this_thread::sleep_for(1s);
    }
  });
  chess::soak::Storm(soak, port, o, o.seconds, o.idle, 1000);
  sampling = false;
  sampler.join();
  f.stormSeconds = std::chrono::duration<double>(chess::tools::Clock::now() - began).count();

  // 4. At rest again: the counts, every room ended, descriptors and memory.
  f.statusDetail = "not asked: the server did not come to rest";
  if (!chess::soak::Quiesce(server, port)) {
    soak.failures.Add("the server did not come to rest after the storm");
  } else {
    if (!chess::soak::CheckStatusCounts(server, port, f.statusDetail)) {
      soak.failures.Add(
          "status did not report the true counts (want 1 room at move 2 and 1 waiting): " +
          f.statusDetail);
    }
    if (!chess::soak::Quiesce(server, port)) {
      soak.failures.Add("the server did not come to rest after the status check");
    }
  }
  std::this_thread::sleep_for(500ms);
  f.after = UsageOf(server.Pid());
  f.counts = server.Tally();
  chess::soak::TallyRooms(soak, f);
  if (f.counts.started != f.counts.ended) {
    soak.failures.Add("the console announced " + std::to_string(f.counts.started) +
                      " rooms but ended " + std::to_string(f.counts.ended));
  }
  // Margins: the descriptors must all be back; memory may keep what the
  // allocator holds on to after the peak, within 16 MiB or a quarter.
  const std::int64_t rssMargin = std::max<std::int64_t>(16 * 1024, f.baseline.rssKiB / 4);
  if (f.after.fds != f.baseline.fds) {
    soak.failures.Add("descriptors: " + std::to_string(f.baseline.fds) + " before, " +
                      std::to_string(f.after.fds) + " after");
  }
  if (f.after.rssKiB > f.baseline.rssKiB + rssMargin) {
    soak.failures.Add("resident memory: " + std::to_string(f.baseline.rssKiB) + " KiB before, " +
                      std::to_string(f.after.rssKiB) + " KiB after");
  }
  const int exitStatus = server.Stop();
  if (exitStatus != 0)
    soak.failures.Add("the server's exit status after quit: " + std::to_string(exitStatus));

  // 5. The figures.
  chess::soak::PrintFigures(soak, f);
  if (soak.failures.count > 0) return chess::soak::PrintFailures(soak.failures);
  chess::tools::PrintLine("OK");
  return 0;
}
