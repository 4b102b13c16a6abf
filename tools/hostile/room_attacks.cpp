// The attacks on rooms and on the process: a player that never reads while
// its room writes to it, rooms that flood their thread with junk lines, a
// console nobody reads, and the signals that end a server.
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "protocol/protocol.h"
#include "tools/hostile/attacks.h"

namespace chess::hostile {

using namespace std::chrono_literals;
using tools::Clock;
using tools::Conn;

namespace {

// The kernel's TCP memory, in pages, from /proc/net/sockstat ("TCP: ... mem M").
std::int64_t tcpPages() {
  std::ifstream in("/proc/net/sockstat");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("TCP:")) continue;
    const std::size_t at = line.find(" mem ");
    if (at != std::string::npos) return std::strtoll(line.c_str() + at + 5, nullptr, 10);
  }
  return -1;
}

// The send and receive queues (bytes) of the server's side of its TCP
// connections, from /proc/net/tcp: those whose local port is `port` and,
// when `peerPort` is not 0, whose remote port is `peerPort`.
struct Queued {
  std::int64_t Send = 0, Receive = 0;
};
Queued serverQueues(int port, int peerPort = 0) {
  std::ifstream in("/proc/net/tcp");
  Queued total;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    unsigned localPort = 0, remotePort = 0, state = 0;
    unsigned long long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %llx:%llx", &localPort, &remotePort,
                    &state, &tx, &rx) == 5 &&
        static_cast<int>(localPort) == port &&
        (peerPort == 0 || static_cast<int>(remotePort) == peerPort)) {
      total.Send += static_cast<std::int64_t>(tx);
      total.Receive += static_cast<std::int64_t>(rx);
    }
  }
  return total;
}

// The local port of a connected socket.
int localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// One hostage room: an honest player (Black, it waited) and a player that
// sent HELLO and then only refused moves, and never reads.
struct Hostage {
  std::unique_ptr<Conn> Honest, Silent;
  std::int64_t Pushed = 0;  // bytes of refused moves the silent one got in
};

// Sets up one hostage room through the gate: the honest player waits, the
// non-reader comes second (so it is White and moves first), and sends "x"
// lines, each drawing an ERROR line to itself, until the server takes no more
// of them: its room's write to the non-reader is then blocked.
std::optional<Hostage> takeHostage(Arrivals& a, std::string& why) {
  std::lock_guard gate(a.Gate);
  Hostage h;
  h.Honest = std::make_unique<Conn>(a.Port);
  if (h.Honest->ReadLine(a.WaitMs) != tools::Greeting() ||
      !h.Honest->Send(std::string(chess::HelloWord) + "\n") ||
      h.Honest->ReadLine(a.WaitMs) != std::string(chess::WaitingWord) + "\n") {
    why = "the honest player was not left waiting";
    return std::nullopt;
  }
  h.Silent = std::make_unique<Conn>(a.Port);
  if (!h.Silent->Ok() || !h.Silent->Send(std::string(chess::HelloWord) + "\n")) {
    why = "the non-reader could not connect";
    return std::nullopt;
  }
  const std::string matched = h.Honest->ReadLine(a.WaitMs);
  if (!matched.starts_with(std::string(chess::MatchedWord) + " ") ||
      !matched.ends_with(" BLACK\n")) {
    why = "the honest player was not paired with the non-reader";
    return std::nullopt;
  }
  h.Honest->Read(chess::BoardBlock(chess::NewGame().Render()).size(), a.WaitMs);
  std::string junk;
  for (int i = 0; i < 32768; ++i) junk += "x\n";
  const Clock::time_point began = Clock::now();
  Clock::time_point progress = began;
  while (MsSince(progress) < 300 && MsSince(began) < 20000) {
    const ssize_t n = send(h.Silent->Fd(), junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      h.Pushed += n;
      progress = Clock::now();
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      why = "the non-reader's connection failed while it sent";
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  if (MsSince(progress) < 300) {
    why = "the server kept taking the non-reader's lines for 20 s";
    return std::nullopt;
  }
  // The server may still get a little out now and then for a while (its
  // send buffer grows); the room is held once its pending write to the
  // non-reader has not moved for a second.
  const int peer = localPort(h.Silent->Fd());
  Queued last = serverQueues(a.Port, peer);
  for (Clock::time_point moved = Clock::now(), since = moved;
       MsSince(moved) < 1000 || last.Send == 0;) {
    if (MsSince(since) > 20000) {
      why = "the server's write to the non-reader never stood still for a second in 20 s";
      return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);
    const Queued now = serverQueues(a.Port, peer);
    if (now.Send != last.Send) moved = Clock::now();
    last = now;
  }
  return h;
}

}  // namespace

Figures RunHostage(const Options& o) {
  Figures f = NewFigures(
      "hostage", std::to_string(o.Hostages) + " rooms whose White never reads; then Black's QUIT",
      "in other rooms while the hostages were held");
  const std::unique_ptr<Target> t = BeginAttack(f, o);
  if (!t) return f;
  const pid_t pid = t->Server.Pid();
  t->StartSampling();
  // Sockets of earlier attacks may still be giving their memory back: start
  // from a level that has stopped falling (for a second, within 15 s).
  std::int64_t pagesBefore = tcpPages();
  for (Clock::time_point fell = Clock::now(), began = fell;
       MsSince(fell) < 1000 && MsSince(began) < 15000;) {
    std::this_thread::sleep_for(100ms);
    const std::int64_t now = tcpPages();
    if (now < pagesBefore) fell = Clock::now();
    pagesBefore = std::min(pagesBefore, now);
  }

  // 1. The hostages, then honest pairs beside them.
  std::vector<Hostage> hostages;
  std::int64_t pushed = 0;
  std::string why;
  for (int i = 0; i < o.Hostages; ++i) {
    std::optional<Hostage> h = takeHostage(t->Lobby, why);
    if (!h) {
      f.Failures.push_back("hostage room " + std::to_string(i + 1) + ": " + why);
      break;
    }
    pushed += h->Pushed;
    hostages.push_back(std::move(*h));
  }
  const std::int64_t pagesHeld = tcpPages();
  const Queued serverQueued = serverQueues(t->Port);
  std::int64_t silentQueued = 0, silentUnsent = 0;
  for (const Hostage& h : hostages) {
    int unread = 0, unsent = 0;
    if (ioctl(h.Silent->Fd(), FIONREAD, &unread) == 0) silentQueued += unread;
    if (ioctl(h.Silent->Fd(), TIOCOUTQ, &unsent) == 0) silentUnsent += unsent;  // SIOCOUTQ
  }
  const auto rooms = static_cast<std::int64_t>(hostages.size());
  {
    HonestCrowd crowd(t->Lobby, 2);
    std::this_thread::sleep_for(2s);
    crowd.Stop();
    f.Honest = Tally(crowd.Results());
  }
  CheckHonest(f);
  if (rooms > 0) {
    const std::int64_t perRoom = (pagesHeld - pagesBefore) * 4 / rooms;
    f.Notes.push_back("kernel TCP memory: " + std::to_string(pagesBefore) + " pages before, " +
                      std::to_string(pagesHeld) + " with the hostages: " + KiB(perRoom) +
                      " per hostage room (both ends, loopback); " + std::to_string(pushed / rooms) +
                      " bytes of refused moves taken per room");
    f.Notes.push_back("queued per hostage room: " + KiB(serverQueued.Send / 1024 / rooms) +
                      " to send and " + KiB(serverQueued.Receive / 1024 / rooms) +
                      " received on the server's side, " + KiB(silentQueued / 1024 / rooms) +
                      " unread and " + KiB(silentUnsent / 1024 / rooms) +
                      " unsent at the non-reader");
  }

  // 2. One by one, the honest player quits: time until it sees its close, the
  // server has closed both connections, and the room has left status.
  const int limitMs = o.Quick ? 1000 : 100;
  const int giveUpMs = o.Quick ? 3000 : 5000;
  std::vector<double> times, honestTimes, fdsTimes, statusTimes;
  int outlived = 0, silentSawClose = 0;
  for (std::size_t i = 0; i < hostages.size(); ++i) {
    Hostage& h = hostages[i];
    const int fds = tools::UsageOf(pid).fds;
    const auto active = static_cast<std::int64_t>(hostages.size() - i);
    const Clock::time_point quit = Clock::now();
    h.Honest->Send(std::string(chess::QuitWord) + "\n");
    double honestMs = -1, fdsMs = -1, statusMs = -1;
    std::string ignored;
    // The close and the descriptors first, finely; then the status report,
    // whose every ask costs one answer of the console.
    while (MsSince(quit) < giveUpMs && (honestMs < 0 || fdsMs < 0)) {
      if (honestMs < 0 && h.Honest->ReadToClose(ignored, 0)) honestMs = MsSince(quit);
      if (fdsMs < 0 && tools::UsageOf(pid).fds <= fds - 2) fdsMs = MsSince(quit);
      std::this_thread::sleep_for(200us);
    }
    while (MsSince(quit) < giveUpMs && statusMs < 0) {
      const auto s = t->Server.AskStatus(1000);
      if (s && s->active < active) statusMs = MsSince(quit);
    }
    pollfd p{h.Silent->Fd(), POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP))) ++silentSawClose;
    if (honestMs < 0 || fdsMs < 0 || statusMs < 0) {
      ++outlived;
      times.push_back(giveUpMs);
      // Free the room: a reset fails the blocked write.
      h.Silent->Reset();
      std::this_thread::sleep_for(300ms);
    } else {
      times.push_back(std::max({honestMs, fdsMs, statusMs}));
      honestTimes.push_back(honestMs);
      fdsTimes.push_back(fdsMs);
      statusTimes.push_back(statusMs);
    }
    h.Silent->Close();
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    // A room that outlived its QUIT counts as the give-up time, so the
    // percentiles then read "over".
    const auto shown = [&](double ms) { return (ms >= giveUpMs ? "over " : "") + Ms(ms); };
    f.Key = "QUIT to both closed and out of status: p50 " + shown(tools::Percentile(times, 0.5)) +
            ", max " + shown(times.back()) +
            (outlived ? " (" + std::to_string(outlived) + " of " + std::to_string(times.size()) +
                            " rooms outlived their QUIT)"
                      : "");
    f.Notes.push_back(f.Key + "; the non-reader saw its close in " +
                      std::to_string(silentSawClose) + " of " + std::to_string(times.size()));
    if (!honestTimes.empty()) {
      for (std::vector<double>* v : {&honestTimes, &fdsTimes, &statusTimes}) {
        std::sort(v->begin(), v->end());
      }
      // The status report is asked once the connections are closed, so its
      // time includes at least one answer of the console.
      f.Notes.push_back("p50 from QUIT: the honest player's close " +
                        Ms(tools::Percentile(honestTimes, 0.5)) + ", both descriptors gone " +
                        Ms(tools::Percentile(fdsTimes, 0.5)) + ", the room out of status " +
                        Ms(tools::Percentile(statusTimes, 0.5)));
    }
    if (outlived) {
      f.Failures.push_back(std::to_string(outlived) + " hostage rooms outlived their QUIT by " +
                           Ms(giveUpMs) + " or more");
    } else if (times.back() > limitMs) {
      f.Failures.push_back("a hostage room took " + Ms(times.back()) +
                           " after its QUIT to close (at most " + Ms(limitMs) + ")");
    }
  }
  hostages.clear();
  SettleAfterAttack(f, *t, o);
  f.Notes.push_back("kernel TCP memory after: " + std::to_string(tcpPages()) + " pages");
  StopAfterAttack(f, *t);
  return f;
}

namespace {

// The server's CPU time so far (user and system), in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

Figures RunFlooding(const Options& o) {
  Figures f = NewFigures("flooding",
                         "one, then four rooms sending " + std::to_string(o.FloodBytes / 2) +
                             " junk lines every " + std::to_string(o.FloodEveryMs) +
                             " ms in their turn, beside " + std::to_string(o.FloodRooms) +
                             " rooms at 10 moves/s on the same room thread",
                         "paced beside the flooders");
  const std::unique_ptr<Target> t = BeginAttack(f, o);
  if (!t) return f;
  const pid_t pid = t->Server.Pid();
  t->StartSampling();

  // 1. The rooms, one at a time, so that each one's room thread is known: the
  // server hands rooms to its threads in turn. Four flooders and the paced
  // rooms go to one thread; the rooms in between stay idle.
  const int threads = RoomThreadsOf(pid);
  std::int64_t index = RoomsStartedWhenQuiet(t->Server, 5000);
  std::vector<std::unique_ptr<Pair>> flooders, paced, idle;
  while (flooders.size() < 4 || paced.size() < static_cast<std::size_t>(o.FloodRooms)) {
    PairResult r;
    std::unique_ptr<Pair> p = ArrivePair(t->Lobby, r);
    if (!p) {
      f.Failures.push_back("a room could not be set up: " + r.Why);
      break;
    }
    const bool onThread = index++ % threads == 0;
    (!onThread ? idle : flooders.size() < 4 ? flooders : paced).push_back(std::move(p));
  }

  // 2. Four phases of the same length: no flooder, one, four, none again
  // (the rooms alone both first and last, their plies taken together as the
  // yardstick, so that a moment's noise on a shared machine weighs no more
  // in it than in the phases it is set against), after a second to settle.
  const auto phase = std::chrono::seconds(o.FloodSeconds);
  const Clock::time_point start = Clock::now() + 1s;
  const Clock::time_point end = start + 3 * phase;
  std::atomic<bool> stop{false};
  std::vector<std::vector<Ply>> plies(paced.size());
  std::vector<PairResult> results(paced.size());
  std::vector<std::thread> rooms;
  // Given two cores or more, the flooders get the last of ours and the paced
  // rooms the rest, so that what the paced rooms measure is the server's
  // fairness, not their own clients' wait behind the flooders' on one core.
  cpu_set_t honestCores, floodCores;
  CPU_ZERO(&floodCores);
  bool split = false;
  if (sched_getaffinity(0, sizeof honestCores, &honestCores) == 0 && CPU_COUNT(&honestCores) >= 2) {
    for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
      if (CPU_ISSET(c, &honestCores)) {
        CPU_CLR(c, &honestCores);
        CPU_SET(c, &floodCores);
        split = true;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < paced.size(); ++i) {
    results[i].Players = results[i].RealOpponents = 2;
    // Each room's moves a little after the last one's, not all at once, so
    // that the clients' own turns do not pile up on the cores they share.
    const auto offset = std::chrono::milliseconds(100) * i / paced.size();
    rooms.emplace_back([&, i, offset] {
      if (split) sched_setaffinity(0, sizeof honestCores, &honestCores);
      std::this_thread::sleep_for(offset);
      PlayPacedPair(*paced[i], t->Lobby.WaitMs, 10, stop, plies[i], results[i]);
    });
  }
  // A flooder is White, to move: its junk is read in its turn, and each line
  // draws an error line back, which it reads (so the room never waits for it).
  // It floods until the end of the four flooders' phase.
  std::atomic<std::int64_t> junkSent{0};
  std::atomic<int> cut{0};
  const auto flood = [&](Pair& p, Clock::time_point from) {
    std::string junk;
    for (int i = 0; i < o.FloodBytes / 2; ++i) junk += "x\n";
    const int fds[2] = {p.White->Fd(), p.Black->Fd()};
    if (split) sched_setaffinity(0, sizeof floodCores, &floodCores);
    std::this_thread::sleep_until(from);
    std::size_t at = junk.size();
    char buf[65536];
    for (Clock::time_point next = from; Clock::now() < end;) {
      if (at == junk.size() && Clock::now() >= next) {
        at = 0;
        next += std::chrono::milliseconds(o.FloodEveryMs);
      }
      if (at < junk.size()) {
        const ssize_t n =
            send(fds[0], junk.data() + at, junk.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          at += static_cast<std::size_t>(n);
          junkSent += n;
        }
      }
      pollfd ready[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      poll(ready, 2, 1);
      for (const int fd : fds) {
        for (;;) {
          const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) continue;
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            ++cut;
            return;
          }
          break;
        }
      }
    }
    // Gone, so that the junk still queued is not played beside the last
    // phase's rooms.
    p.White->Close();
    p.Black->Close();
  };
  std::vector<std::thread> floods;
  for (std::size_t k = 0; k < flooders.size(); ++k) {
    floods.emplace_back(flood, std::ref(*flooders[k]), start + (k == 0 ? 1 : 2) * phase);
  }
  std::vector<double> cpu;
  for (int i = 0; i <= 3; ++i) {
    std::this_thread::sleep_until(start + i * phase);
    cpu.push_back(cpuSeconds(pid));
  }
  for (std::thread& fl : floods) fl.join();
  // The last phase alone begins once the server has worked through the junk
  // the flooders left queued (a server without a bound per pass takes a
  // while), at most 10 s later.
  Clock::time_point last = Clock::now();
  for (double before = cpuSeconds(pid); MsSince(end) < 10000;) {
    std::this_thread::sleep_for(250ms);
    const double now = cpuSeconds(pid);
    last = Clock::now();
    if (now - before < 0.05) break;  // under a fifth of a core
    before = now;
  }
  cpu.push_back(cpuSeconds(pid));
  std::this_thread::sleep_until(last + phase);
  cpu.push_back(cpuSeconds(pid));
  const auto from = [&](int ph) { return ph < 3 ? start + ph * phase : last; };
  stop = true;
  for (std::thread& r : rooms) r.join();
  flooders.clear();
  idle.clear();

  // 3. The figures: each phase's move p99 of the paced rooms.
  f.Honest = Tally(results);
  CheckHonest(f);
  std::vector<double> p99(4), p50(4), aloneMs;
  std::vector<std::size_t> counted(4);
  for (int ph = 0; ph < 4; ++ph) {
    std::vector<double> ms;
    for (const std::vector<Ply>& room : plies) {
      for (const Ply& p : room) {
        if (p.Sent >= from(ph) && p.Sent < from(ph) + phase) ms.push_back(p.Ms);
      }
    }
    if (ph == 0 || ph == 3) aloneMs.insert(aloneMs.end(), ms.begin(), ms.end());
    std::sort(ms.begin(), ms.end());
    p99[static_cast<std::size_t>(ph)] = tools::Percentile(ms, 0.99);
    p50[static_cast<std::size_t>(ph)] = tools::Percentile(ms, 0.5);
    counted[static_cast<std::size_t>(ph)] = ms.size();
  }
  std::sort(aloneMs.begin(), aloneMs.end());
  const double alone = tools::Percentile(aloneMs, 0.99);
  const auto ratio = [&](int ph) {
    return alone > 0 ? p99[static_cast<std::size_t>(ph)] / alone : 0;
  };
  char text[200];
  std::snprintf(text, sizeof text,
                "move p99 %s alone, %s beside one flooder (%.2fx), %s beside four (%.2fx)",
                Ms(alone).c_str(), Ms(p99[1]).c_str(), ratio(1), Ms(p99[2]).c_str(), ratio(2));
  f.Key = text;
  f.Notes.push_back(f.Key);
  const auto cpuShare = [&](int ph) {
    const std::size_t i = static_cast<std::size_t>(ph < 3 ? ph : 4);
    return 100 * (cpu[i + 1] - cpu[i]) / o.FloodSeconds;
  };
  std::snprintf(text, sizeof text,
                "phases alone, one, four, alone: p99 %s, %s, %s, %s; p50 %s, %s, %s, %s; plies "
                "%zu, %zu, %zu, %zu; server CPU %.0f%%, %.0f%%, %.0f%%, %.0f%% of one core",
                Ms(p99[0]).c_str(), Ms(p99[1]).c_str(), Ms(p99[2]).c_str(), Ms(p99[3]).c_str(),
                Ms(p50[0]).c_str(), Ms(p50[1]).c_str(), Ms(p50[2]).c_str(), Ms(p50[3]).c_str(),
                counted[0], counted[1], counted[2], counted[3], cpuShare(0), cpuShare(1),
                cpuShare(2), cpuShare(3));
  f.Notes.push_back(text);
  f.Notes.push_back(std::to_string(threads) + " room threads; " +
                    std::to_string(junkSent.load() / 2) + " junk lines sent; " +
                    std::to_string(cut.load()) + " flooders cut off by the server");
  // The short form runs on shared machines, where sub-millisecond figures
  // double on noise alone: there a flood must also cost 50 ms to count (an
  // unbounded pass costs a flooded thread hundreds).
  for (int ph = 1; ph <= 2; ++ph) {
    const double got = p99[static_cast<std::size_t>(ph)];
    if (counted[static_cast<std::size_t>(ph)] == 0 ||
        (got > 2 * alone && (!o.Quick || got > alone + 50))) {
      f.Failures.push_back("beside " + std::string(ph == 1 ? "one flooder" : "four flooders") +
                           ": move p99 " + Ms(got) + " against " + Ms(alone) +
                           " alone (within 2x wanted)");
    }
  }
  return EndAttack(std::move(f), *t, o);
}

Figures RunConsole(const Options& o) {
  Figures f = NewFigures("console",
                         "console not read for " + std::to_string(o.StallSeconds) + " s while " +
                             std::to_string(o.ConsoleRooms) + " rooms play 10 moves/s each",
                         "(the paced rooms and new pairs)");
  const std::unique_ptr<Target> t = BeginAttack(f, o);
  if (!t) return f;
  t->StartSampling();
  // Reads may wait out the whole stall on a server that freezes.
  t->Lobby.WaitMs = (o.StallSeconds + 10) * 1000;

  // 1. The paced rooms.
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  const auto roomCount = static_cast<std::size_t>(o.ConsoleRooms);
  std::vector<std::vector<Ply>> plies(roomCount);
  std::vector<PairResult> results(roomCount);
  std::vector<std::thread> rooms;
  for (std::size_t i = 0; i < roomCount; ++i) {
    rooms.emplace_back([&, i] { results[i] = PlayPaced(t->Lobby, 10, stop, ready, plies[i]); });
  }
  const Clock::time_point setUp = Clock::now();
  while (ready < o.ConsoleRooms && MsSince(setUp) < 60000) std::this_thread::sleep_for(10ms);

  // 2. A window read normally, then the same length not read at all; new
  // pairs arrive all along. In both windows connections come and go at a
  // steady 2,000 a second: each is a console line, so that while the console
  // is not read the server's console buffer fills and must drop lines.
  HonestCrowd crowd(t->Lobby, 1, 500);
  const Clock::time_point control = Clock::now() + 1s;
  const Clock::time_point stall = control + std::chrono::seconds(o.StallSeconds);
  std::atomic<bool> quiet{false};
  std::atomic<std::int64_t> chatter{0};
  std::thread chatterer([&] {
    std::this_thread::sleep_until(control);
    for (Clock::time_point next = control; !quiet; next += 10ms) {
      for (int i = 0; i < 20 && !quiet; ++i) {
        Conn c(t->Port, 2 + static_cast<int>(chatter++ % 200), 200);
      }
      std::this_thread::sleep_until(next + 10ms);
    }
  });
  std::this_thread::sleep_until(stall);
  const std::size_t keptAtStall = t->Server.KeptLines();
  t->Server.PauseOutput(true, 4096);
  std::this_thread::sleep_until(stall + std::chrono::seconds(o.StallSeconds));
  quiet = true;
  chatterer.join();
  t->Server.PauseOutput(false);
  const Clock::time_point resumed = Clock::now();
  const std::size_t report = t->Server.WaitForLine(
      [](std::string_view l) { return l.starts_with("[!]"); }, keptAtStall, 5000);
  const std::string dropped = report ? t->Server.KeptLine(report - 1) : "";
  std::this_thread::sleep_for(1s);
  stop = true;
  for (std::thread& r : rooms) r.join();
  crowd.Stop();
  f.Notes.push_back(std::to_string(chatter.load()) + " connections came and went meanwhile, " +
                    "each a console line");

  // 3. The figures.
  std::vector<PairResult> all = results;
  for (PairResult& r : crowd.Results()) all.push_back(std::move(r));
  f.Honest = Tally(all);
  CheckHonest(f);
  std::vector<double> normal, stalled;
  for (const std::vector<Ply>& room : plies) {
    for (const Ply& p : room) {
      if (p.Sent >= control && p.Sent < stall) normal.push_back(p.Ms);
      if (p.Sent >= stall && p.Sent < resumed) stalled.push_back(p.Ms);
    }
  }
  std::sort(normal.begin(), normal.end());
  std::sort(stalled.begin(), stalled.end());
  const double p99Normal = tools::Percentile(normal, 0.99);
  const double p99Stalled = tools::Percentile(stalled, 0.99);
  const double ratio = p99Normal > 0 ? p99Stalled / p99Normal : 0;
  char ratioText[32];
  std::snprintf(ratioText, sizeof ratioText, "%.2fx", ratio);
  f.Key = "move p99 " + Ms(p99Normal) + " read, " + Ms(p99Stalled) + " stalled (" + ratioText + ")";
  f.Notes.push_back(f.Key + "; plies " + std::to_string(normal.size()) + " read, " +
                    std::to_string(stalled.size()) + " stalled (p50 " +
                    Ms(tools::Percentile(normal, 0.5)) + ", " +
                    Ms(tools::Percentile(stalled, 0.5)) + ")");
  f.Notes.push_back("after the stall: " + (report ? "\"" + dropped + "\"" : "no [!] line"));
  // The quick form runs on shared machines: sub-millisecond figures double on
  // noise alone, so there a stall must also cost 5 ms to count.
  const bool slower = p99Stalled > 2 * p99Normal && (!o.Quick || p99Stalled > p99Normal + 5);
  if (stalled.empty() || slower) {
    f.Failures.push_back("moves while the console was not read: p99 " + Ms(p99Stalled) +
                         " against " + Ms(p99Normal) + " (within 2x wanted), " +
                         std::to_string(stalled.size()) + " plies");
  }
  if (!report) f.Failures.push_back("no \"[!]\" line reported the dropped console lines");
  return EndAttack(std::move(f), *t, o);
}

Figures RunSignals(const Options& o) {
  Figures f =
      NewFigures("signals", "SIGTERM, SIGINT, SIGHUP with a room playing and a player waiting",
                 "(rooms cut by the signal, counted when closed)");
  std::vector<std::string> seen;
  std::string brief;
  for (const auto& [sig, name] :
       {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    std::string why;
    const std::unique_ptr<Target> t = Target::Start(o, why, false);
    if (!t) {
      f.Failures.push_back(why);
      return f;
    }
    if (f.Before.fds < 0) f.Before = t->Baseline;
    PairResult r;
    std::unique_ptr<Pair> p = ArrivePair(t->Lobby, r);
    Conn waiter(t->Port);
    waiter.ReadLine(2000);
    waiter.Send(std::string(chess::HelloWord) + "\n");
    waiter.ReadLine(2000);
    f.Peak = tools::UsageOf(t->Server.Pid());
    const std::size_t from = t->Server.KeptLines();
    const Clock::time_point sent = Clock::now();
    t->Server.Signal(sig);
    const std::optional<int> status = t->Server.WaitExit(5000);
    const double ms = MsSince(sent);
    const bool said =
        t->Server.WaitForLine([](std::string_view l) { return l == "Server shutting down."; }, from,
                              0) != 0;
    int closed = 0;
    std::string ignored;
    for (Conn* c : {p ? p->White.get() : nullptr, p ? p->Black.get() : nullptr, &waiter}) {
      if (c && c->ReadToClose(ignored, 2000)) ++closed;
    }
    ++f.Honest.Started;
    if (p && closed == 3) ++f.Honest.Completed;
    const std::string outcome =
        status ? tools::DescribeExit(*status) + " in " + Ms(ms) : "still running after 5 s";
    brief += (brief.empty() ? "" : "; ") + std::string(name) + " " +
             (status ? tools::DescribeExit(*status) : "still running") +
             (said ? " and the shutdown line" : "");
    seen.push_back(std::string(name) + ": " + outcome + (said ? ", said" : ", did not say") +
                   " \"Server shutting down.\", " + std::to_string(closed) + " of 3 closed");
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || !said) {
      f.Failures.push_back(std::string(name) + ": " + outcome +
                           (said ? "" : ", no \"Server shutting down.\""));
    }
    if (closed != 3) {
      f.Failures.push_back(std::string(name) + ": " + std::to_string(3 - closed) +
                           " connections still open after the server ended");
    }
  }
  f.Notes = seen;
  f.Key = brief;
  return f;
}

}  // namespace chess::hostile
