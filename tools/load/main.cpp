// chess-load: drives a chess server with many rooms at once and measures it.
//
// It opens 2 x N connections, lets the server pair them, plays the same legal
// move sequence in every room (knights out and back, which never ends a game),
// checks every byte the server sends against the blocks of a Game played through
// that sequence, and prints the rooms, the moves per second and the latency from
// a move's line going out to its Board block coming back. With --lobby it opens
// connections that never send HELLO instead, to weigh the server's lobby; with
// --hold it keeps everything idle for a while first, and with --pid it reads the
// server's resident memory before and during that hold.
//
// Threads: one io_context per thread, each running the coroutines of its own
// connections. A room's two connections may live on different threads; they
// share nothing but the room table (under a mutex) and a few atomic counters.
// The main thread only waits, releases the start gate and, on a time-out, asks
// every thread to close what is still open.
#include <sys/resource.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "testkit/testkit.h"
#include "tools/harness.h"
#include "tools/load/load.h"

namespace {

using namespace chess::load;
using chess::tools::PrintLine;

// Waits until `done` holds or the deadline passes; true when `done` held.
template <class Pred>
bool waitFor(Pred done, Clock::time_point deadline) {
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The run's steps: set up, hold, play, report.
int run(const Options& opt) {
  auto server = ResolveAddress(opt.address);
  if (!server.ok()) {
    PrintLine("error: " + server.Err->Message);
    return 1;
  }
  if ((opt.srcAddrs > 1 || opt.dstAddrs > 1) && !server.Value.address().is_v4()) {
    PrintLine("error: --src and --dst need an IPv4 server address");
    return 1;
  }
  if (opt.dstAddrs > 1 && server.Value.address().to_v4().to_bytes()[3] + opt.dstAddrs > 256) {
    PrintLine("error: --dst " + std::to_string(opt.dstAddrs) + " runs past the end of " +
              opt.address);
    return 1;
  }
  const std::int64_t total = opt.connections();
  const rlim_t files = chess::testkit::RaiseFileLimit();
  const auto needed = static_cast<rlim_t>(total + 16 + 3 * opt.threads);
  if (files < needed) {
    PrintLine("error: " + std::to_string(total) + " connections need about " +
              std::to_string(needed) + " open files, but the limit is " + std::to_string(files) +
              " (ulimit -Hn)");
    return 1;
  }

  Shared s;
  s.opt = opt;
  s.server = server.Value;
  s.script = BuildScript(opt.lobby > 0 ? 0 : opt.moves);
  if (opt.flood > 0) {
    // A line no game takes, refused with the same message every time.
    const std::string junk = "zz";
    const std::string refusal = chess::ErrorLine(chess::NewGame().MakeMove(junk).Err->Message);
    for (std::int64_t i = 0; i < opt.floodLines; ++i) {
      s.floodText += junk + "\n";
      s.floodReply += refusal;
    }
  }

  std::vector<std::unique_ptr<Worker>> workers;
  for (std::int64_t t = 0; t < opt.threads; ++t) workers.push_back(std::make_unique<Worker>(s));
  for (std::int64_t i = 0; i < total; ++i) {
    Worker& w = *workers[static_cast<std::size_t>(i % opt.threads)];
    w.conns.push_back(std::make_unique<Conn>(w, w.io, i));
  }
  for (auto& w : workers)
    w->latencies.reserve(w->conns.size() / 2 * static_cast<std::size_t>(opt.moves) + 1);

  const std::int64_t rssBefore = opt.pid ? chess::testkit::ReadRssKiB(opt.pid) : -1;
  if (opt.pid && rssBefore < 0) {
    PrintLine("error: cannot read VmRSS of process " + std::to_string(opt.pid));
    return 1;
  }

  // 1. Set up every connection and wait until all are idle: matched with their
  //    opening block, or greeted in the lobby.
  const auto setupStart = Clock::now();
  const auto timeout =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.timeout));
  s.setupDeadline = setupStart + timeout;
  for (auto& w : workers) {
    auto perWorker = std::max<std::int64_t>(1, opt.inflight / opt.threads);
    for (std::int64_t k = 0; k < perWorker; ++k) {
      asio::co_spawn(w->io, SetUpNext(*w), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
    }
    w->thread = std::thread([&io = w->io, spin = opt.spin] {
      if (!spin) {
        io.run();
        return;
      }
      // poll() never sleeps in epoll_wait, so a write from the server finds no
      // thread of ours to wake: over loopback the writer pays for that wake-up,
      // which a server with remote players never does. The io_context stops by
      // itself once its last connection has finished.
      while (!io.stopped()) io.poll();
    });
  }
  bool allReady =
      waitFor([&] { return s.ready.load() + s.finished.load() >= total; }, s.setupDeadline);
  const auto setupEnd = Clock::now();
  if (!allReady) {
    for (auto& w : workers) AbortAll(*w);
  }

  // 2. Hold everything idle, then read the server's memory.
  std::int64_t rssHeld = -1;
  if (allReady && s.finished.load() == 0) {
    if (opt.hold > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(opt.hold));
    }
    if (opt.pid) rssHeld = chess::testkit::ReadRssKiB(opt.pid);
  }

  // 3. Play: open the gate for every room at once.
  const double cpuBefore = opt.pid ? chess::testkit::ReadCpuSeconds(opt.pid) : -1;
  s.start = Clock::now();
  for (auto& w : workers) OpenGate(*w);
  if (!waitFor([&] { return s.finished.load() >= total; }, Clock::now() + timeout)) {
    for (auto& w : workers) AbortAll(*w);
  }
  for (auto& w : workers) w->thread.join();
  const double cpuAfter = opt.pid ? chess::testkit::ReadCpuSeconds(opt.pid) : -1;

  // 4. Report.
  Measures m;
  m.setup = setupEnd - setupStart;
  m.rssBefore = rssBefore;
  m.rssHeld = rssHeld;
  m.cpuBefore = cpuBefore;
  m.cpuAfter = cpuAfter;
  return Report(s, workers, m);
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = ParseOptions(argc, argv);
  if (!opt.ok()) {
    PrintLine("chess-load: " + opt.Err->Message);
    PrintLine(std::string(UsageText));
    return 2;
  }
  return run(opt.Value);
}
