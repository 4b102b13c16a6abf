// The attacks with rooms that never move: pairs that say HELLO and then
// nothing, from one address or from many, and a drain that has such a room to
// wait for. Their mends are server options (a cap per address, a window after
// which a silent side loses), so each runs its server with the option it
// needs, unless --plain-server asks for a server without them.
#include <algorithm>
#include <cstdio>

#include "protocol/protocol.h"
#include "tools/hostile/attacks.h"
#include "tools/hostile/holder.h"

namespace chess::hostile {

using namespace std::chrono_literals;
using tools::Clock;
using tools::Conn;

namespace {

// The first console line of the server from `from` on that contains `needle`.
std::string lineWith(tools::ServerProcess& server, std::size_t from, const std::string& needle) {
  const std::size_t at = server.WaitForLine(
      [&](std::string_view l) { return l.find(needle) != std::string_view::npos; }, from, 0);
  return at ? server.KeptLine(at - 1) : std::string();
}

// How many console lines from `from` on contain `needle`.
int linesWith(tools::ServerProcess& server, std::size_t from, const std::string& needle) {
  int n = 0;
  for (std::size_t i = from, end = server.KeptLines(); i < end; ++i) {
    if (server.KeptLine(i).find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

Figures RunSquatCap(const Options& o) {
  Figures f = NewFigures(
      "squat-cap",
      std::to_string(o.Squat) + " connections from one address that say HELLO and never move" +
          (o.PlainServer ? " (no cap)" : ", --max-per-source " + std::to_string(o.MaxPerSource)),
      "from another address while they squat");
  std::vector<std::string> extra;
  if (!o.PlainServer) extra = {"--max-per-source", std::to_string(o.MaxPerSource)};
  const std::unique_ptr<Target> t = BeginAttack(f, o, extra);
  if (!t) return f;
  const pid_t pid = t->Server.Pid();
  t->StartSampling();
  const std::size_t console = t->Server.KeptLines();
  Holders holders;

  // 1. The squatters, all from 127.0.0.2; a moment for the server to pair
  // those it keeps.
  const HeldStats opened = holders.OpenHello(o.Squat, t->Port, 1);
  TakenIn(pid, f.Before.fds + static_cast<int>(opened.Opened));
  std::this_thread::sleep_for(500ms);
  const HeldStats held = holders.Stats();
  const tools::Usage during = tools::UsageOf(pid);

  // 2. Honest newcomers from 127.0.0.1 meanwhile: every one must be served.
  f.Honest = HonestFor(t->Lobby, 2, o.Quick ? 2000 : 4000);
  CheckHonest(f);
  for (const std::string& why : f.Honest.Why) f.Notes.push_back("  " + why);
  const std::string said = lineWith(t->Server, console, "127.0.0.2");
  const int saidTimes = linesWith(t->Server, console, "127.0.0.2");
  f.Key = std::to_string(f.Honest.Completed) + " of " + std::to_string(f.Honest.Started) +
          " honest games; " + std::to_string(held.Held) + " squatters held";
  f.Notes.push_back("squatters: " + std::to_string(opened.Opened) + " connected (" +
                    std::to_string(opened.Failed) + " failed), " + std::to_string(held.Held) +
                    " held, " + std::to_string(held.ClosedByServer) +
                    " closed by the server; server " + tools::Describe(during));
  f.Notes.push_back("console lines naming 127.0.0.2: " + std::to_string(saidTimes) +
                    (said.empty() ? "" : ", the first \"" + said + "\""));

  // 3. Everything closed; back to the baseline.
  holders.CloseAll();
  return EndAttack(std::move(f), *t, o);
}

Figures RunSquatAbandon(const Options& o) {
  Figures f = NewFigures("squat-abandon", "", "once the squatted rooms were gone");
  std::vector<std::string> extra;
  if (!o.PlainServer) extra = {"--abandon-after", std::to_string(o.AbandonSeconds)};
  const std::unique_ptr<Target> t = BeginAttack(f, o, extra);
  if (!t) return f;
  const pid_t pid = t->Server.Pid();
  t->StartSampling();
  Holders holders;

  // 1. Squatters from many addresses, as many as leave the server room for
  // the honest players afterwards, and an even number, so that none is left
  // waiting to be paired with an honest newcomer.
  const std::int64_t limit = tools::OpenFileLimitOf(pid);
  const int room = limit > 0 ? static_cast<int>(limit) - f.Before.fds - 300 : o.Squat;
  const int squat = std::max(2, std::min(o.Squat, room) / 2 * 2);
  f.Title =
      std::to_string(squat) + " connections that say HELLO and never move" +
      (o.PlainServer ? " (no window)" : ", --abandon-after " + std::to_string(o.AbandonSeconds));
  const Clock::time_point began = Clock::now();
  HeldStats opened = holders.OpenHello(squat, t->Port);
  if (opened.Opened % 2 == 1) {
    const HeldStats one = holders.OpenHello(1, t->Port);
    opened.Opened += one.Opened;
  }
  const double openMs = MsSince(began);
  TakenIn(pid, f.Before.fds + static_cast<int>(opened.Opened));
  const std::optional<tools::ServerProcess::Status> squatted = t->Server.AskStatus(10000);

  // 2. Wait for them to go: the window and a few seconds more at most.
  const double boundMs = (o.AbandonSeconds + 5) * 1000.0;
  HeldStats now = holders.Stats();
  while (now.Held > 0 && MsSince(began) < boundMs) {
    std::this_thread::sleep_for(1s);
    now = holders.Stats();
  }
  const double goneMs = MsSince(began);
  const double longest = now.CloseMs.empty() ? 0 : now.CloseMs.back();
  const std::string rooms = squatted ? std::to_string(squatted->active) : "?";
  f.Key = rooms + " rooms squatted; " +
          (now.Held == 0 ? "all gone " + Ms(goneMs) + " after the first connected, longest " +
                               Ms(longest) + " from MATCHED to close"
                         : std::to_string(now.Held) + " squatters still held after " + Ms(goneMs));
  f.Notes.push_back("squatters: " + std::to_string(opened.Opened) + " connected in " + Ms(openMs) +
                    " (" + std::to_string(opened.Failed) + " failed)");
  f.Notes.push_back(f.Key);
  const double windowMs = (o.AbandonSeconds + 1) * 1000.0;
  if (now.Held > 0 || longest > windowMs) {
    f.Failures.push_back("squatted rooms not all gone within " + Ms(windowMs) + ": " +
                         std::to_string(now.Held) + " squatters held, longest " + Ms(longest));
  }

  // 3. Honest newcomers afterwards.
  f.Honest = HonestFor(t->Lobby, 2, 2000);
  CheckHonest(f);
  holders.CloseAll();
  return EndAttack(std::move(f), *t, o);
}

Figures RunDrain(const Options& o) {
  Figures f = NewFigures("drain",
                         "drain on a node with an idle room and a room in play" +
                             (o.PlainServer ? std::string(" (no window)")
                                            : ", --abandon-after " + std::to_string(o.DrainWindow)),
                         "in play when the drain began");
  std::vector<std::string> extra = {"--node", "hostile"};
  if (!o.PlainServer) {
    extra.push_back("--abandon-after");
    extra.push_back(std::to_string(o.DrainWindow));
  }
  const std::unique_ptr<Target> t = BeginAttack(f, o, extra);
  if (!t) return f;
  t->StartSampling();

  // 1. An idle room (paired, and then nobody moves) and a room to play.
  PairResult idleResult, playResult;
  std::unique_ptr<Pair> idle = ArrivePair(t->Lobby, idleResult);
  std::unique_ptr<Pair> play = ArrivePair(t->Lobby, playResult);
  if (!idle || !play) {
    f.Failures.push_back("the rooms were not set up: " + idleResult.Why + playResult.Why);
    StopAfterAttack(f, *t);
    return f;
  }

  // 2. The drain; the room in play plays its game through.
  const std::size_t from = t->Server.KeptLines();
  const Clock::time_point asked = Clock::now();
  t->Server.Type("drain");
  ++f.Honest.Started;
  f.Honest.Players = f.Honest.RealOpponents = 2;
  f.Honest.MatchedMs = playResult.MatchedMs;
  if (PlayGame(*play, t->Lobby.WaitMs, playResult)) {
    ++f.Honest.Completed;
  } else {
    f.Honest.Why.push_back(playResult.Why);
  }
  CheckHonest(f);

  // 3. Drained, within the window and a second.
  const int boundMs = (o.DrainWindow + 5) * 1000;
  const std::size_t drained = t->Server.WaitForLine(
      [](std::string_view l) { return l.starts_with("Drained"); }, from, boundMs);
  const double drainedMs = MsSince(asked);
  std::string idleGot;
  const bool idleClosed = idle->White->ReadToClose(idleGot, 2000);
  std::string blackGot;
  const bool blackClosed = idle->Black->ReadToClose(blackGot, 2000);
  f.Key = drained ? "\"" + t->Server.KeptLine(drained - 1) + "\" " + Ms(drainedMs) + " after drain"
                  : "no Drained line " + Ms(drainedMs) + " after drain";
  f.Notes.push_back(f.Key);
  f.Notes.push_back(std::string("the idle room's players: ") +
                    (idleClosed && blackClosed ? "both closed" : "not both closed") + ", " +
                    std::to_string(idleGot.size()) + " and " + std::to_string(blackGot.size()) +
                    " bytes before the close");
  for (std::size_t i = from, end = t->Server.KeptLines(); i < end && i < from + 6; ++i) {
    f.Notes.push_back("  console: " + t->Server.KeptLine(i));
  }
  if (!drained || drainedMs > (o.DrainWindow + 1) * 1000.0) {
    f.Failures.push_back(f.Key + " (within " + std::to_string(o.DrainWindow + 1) + " s wanted)");
  }
  return EndAttack(std::move(f), *t, o);
}

}  // namespace chess::hostile
