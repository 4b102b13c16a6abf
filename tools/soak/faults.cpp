// chess-soak's broken clients, and the storm that runs them beside our players.
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "protocol/protocol.h"
#include "tools/soak/soak.h"

namespace chess::soak {

std::string_view FaultName(Fault f) {
  switch (f) {
    case Fault::Silent:
      return "silent";
    case Fault::Flood:
      return "flood";
    case Fault::Binary:
      return "binary";
    case Fault::Reset:
      return "reset";
    case Fault::HelloClose:
      return "hello-close";
    case Fault::RoomClose:
      return "room-close";
    case Fault::HelloQuit:
      return "hello-quit";
  }
  return "?";
}

namespace {

using tools::Conn;

// Random bytes that can never form a move line: no blank or line feed, and at
// least eight of them between the line feeds that are put in.
std::string binaryLines(std::mt19937_64& rng, std::size_t n) {
  std::string s;
  while (s.size() < n) {
    const std::size_t len = 8 + rng() % 120;
    for (std::size_t i = 0; i < len; ++i) {
      const unsigned v = static_cast<unsigned>(rng() % 72);
      s += static_cast<char>(v < 64 ? 0x80 + v : v - 64);  // continuation bytes or controls
    }
    s += '\n';
  }
  return s;
}

// One broken client of kind `f`. Checks what the server must answer where the
// answer is certain.
void runFault(Soak& soak, Fault f, int port, std::mt19937_64& rng) {
  Conn c(port);
  if (!c.Ok()) {
    soak.failures.Add(std::string(FaultName(f)) + ": could not connect");
    return;
  }
  switch (f) {
    case Fault::Silent:
      // Opens, waits a little, leaves without a byte.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 50));
      break;
    case Fault::Flood: {
      // 10 MiB without a line feed: the server must give up on the line and
      // close, long before it has all of it.
      static const std::string chunk(1 << 20, 'x');
      if (c.ReadLine() != tools::Greeting()) soak.failures.Add("flood: no greeting");
      for (int i = 0; i < 10 && c.Send(chunk); ++i) {
      }
      std::string rest;
      if (!c.ReadToClose(rest) || !rest.empty()) {
        soak.failures.Add("flood: expected the connection to close, got " + rest.substr(0, 100) +
                          (c.TimedOut() ? " (timed out)" : ""));
      }
      break;
    }
    case Fault::Binary: {
      const bool afterHello = rng() % 2;
      const std::string junk = binaryLines(rng, 64 + rng() % 4000);
      c.Send(afterHello ? "HELLO\n" + junk : junk);
      if (!afterHello) {
        // The first line is no HELLO: the refusal, then the close.
        std::string rest;
        const std::string want = tools::Greeting() + std::string(chess::RefusalText) + "\n";
        if (!c.ReadToClose(rest) || rest != want) {
          soak.failures.Add("binary: expected the refusal, got " + rest.substr(0, 100));
        }
      } else {
        c.Drain(static_cast<int>(rng() % 200));
      }
      break;
    }
    case Fault::Reset: {
      // A line cut by a reset, in the lobby or in a room.
      static constexpr std::string_view cuts[] = {"HEL", "HELLO", "HELLO\ne2e", "HELLO\nRESI"};
      c.Send(cuts[rng() % std::size(cuts)]);
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
      c.Reset();
      break;
    }
    case Fault::HelloClose:
      // Registered, then gone before (or just as) it is paired.
      c.Send("HELLO\n");
      c.ReadLine();
      c.ReadLine(static_cast<int>(rng() % 20));
      break;
    case Fault::RoomClose: {
      // Into a room, a few words that are no moves, then gone (or reset).
      c.Send("HELLO\n");
      c.ReadLine();
      std::string line = c.ReadLine();
      if (line == "WAITING\n") line = c.ReadLine();
      if (line.starts_with("MATCHED ")) {
        c.Send(binaryLines(rng, 20));
        c.Drain(static_cast<int>(rng() % 100));
      }
      if (rng() % 2) c.Reset();
      break;
    }
    case Fault::HelloQuit: {
      // Changes its mind before it is paired: QUIT right behind HELLO.
      c.Send("HELLO\nQUIT\n");
      std::string rest;
      c.ReadToClose(rest);
      break;
    }
  }
  ++soak.faultCounts[static_cast<std::size_t>(f)];
}

}  // namespace

void FaulterThread(Soak& soak, int port, const std::atomic<bool>& stop,
                   const std::vector<Fault>& kinds, unsigned seed) {
  std::mt19937_64 rng(seed);
  for (std::size_t i = seed; !stop; ++i) runFault(soak, kinds[i % kinds.size()], port, rng);
}

void Storm(Soak& soak, int port, const Options& o, int seconds, int idle, unsigned seed) {
  std::vector<Fault> kinds;
  for (Fault f : AllFaults) {
    if (!o.skip.contains(std::string(FaultName(f)))) kinds.push_back(f);
  }
  std::vector<std::unique_ptr<Conn>> silent;
  for (int i = 0; i < idle; ++i) silent.push_back(std::make_unique<Conn>(port));
  soak.faultCounts[static_cast<std::size_t>(Fault::Silent)] += idle;

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < o.players; ++i)
    threads.emplace_back(PlayerThread, std::ref(soak), port, std::cref(stop));
  if (!kinds.empty()) {
    for (int i = 0; i < o.faulters; ++i) {
      threads.emplace_back(FaulterThread, std::ref(soak), port, std::cref(stop), std::cref(kinds),
                           seed + static_cast<unsigned>(i));
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  silent.clear();
}

}  // namespace chess::soak
