// chess-load's parts: its command line, the sessions it plays (one coroutine
// per connection, on the worker thread that owns it), and the report.
//
// Threads: one io_context per Worker, each running the coroutines of its own
// connections. A room's two connections may live on different workers; they
// share nothing but the Shared room table (under a mutex) and a few atomic
// counters.
#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "game/game.h"

namespace chess::load {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string address;
  std::int64_t rooms = 100;
  std::int64_t lobby = 0;  // lobby mode when > 0
  std::int64_t moves = 100;
  double rate = 0;  // 0: flat out
  double hold = 0;
  long pid = 0;
  std::int64_t threads = 4;
  std::int64_t srcAddrs = 1;
  std::int64_t dstAddrs = 1;
  std::int64_t inflight = 256;
  double timeout = 120;
  bool spin = false;
  std::int64_t flood = 0;          // rooms whose White floods the server
  std::int64_t floodLines = 1000;  // junk lines before each of their moves
  std::int64_t roomThreads = 0;    // the server's room threads, when known

  std::int64_t connections() const { return lobby > 0 ? lobby : 2 * rooms; }
};

extern const std::string_view UsageText;

// Reads the command line. Fails with a one-line message naming the bad argument.
Expected<Options> ParseOptions(int argc, char** argv);

// "host:port", ":port" (this machine), "[::1]:port", "localhost:port", resolved
// once, IPv4 preferred.
Expected<tcp::endpoint> ResolveAddress(const std::string& address);

// A whole number and nothing else, or nothing.
std::optional<std::int64_t> ParseInt(std::string_view s);

// What every room plays: the move lines and the Board block expected after each
// number of moves (Blocks[0] is the opening block, Blocks[i] follows Moves[i-1]).
struct Script {
  std::vector<std::string> Moves;
  std::vector<std::string> Blocks;
};

// Knights out and back: legal for ever and never check, mate or stalemate, so a
// room can play any number of moves.
Script BuildScript(std::int64_t moves);

// Whether room number `n` (from its MATCHED line) floods: the first --flood
// rooms, or with --room-threads T the first --flood rooms dealt to the
// server's first room thread (rooms 1, 1 + T, 1 + 2T, ...).
bool Floods(const Options& o, std::int64_t n);
// Whether room number `n` plays on the flooding rooms' room thread without
// flooding itself (only known with --room-threads).
bool BesideFlood(const Options& o, std::int64_t n);

// A room as seen from the connections the server put into it.
struct RoomRecord {
  bool White = false;
  bool Black = false;
  int CompletedSides = 0;
};

struct Worker;

// One connection of the tool. Belongs to one Worker and is only touched on its
// thread.
struct Conn {
  Conn(Worker& w, asio::io_context& io, std::int64_t index)
      : worker(w), sock(io), timer(io), index(index) {}

  Worker& worker;
  tcp::socket sock;
  asio::steady_timer timer;  // retry pauses and pacing
  std::int64_t index;
  std::string roomID;  // empty until MATCHED
  std::int64_t roomNumber = 0;
  std::int64_t colour = 0;  // chess::White or chess::Black once matched
  bool ready = false;       // set up and idle at the gate
  bool finished = false;

  // Received bytes not yet consumed: buf[begin, end).
  std::array<char, 1024> buf{};
  std::size_t begin = 0, end = 0;

  std::string name() const {
    if (colour == 0) return "connection " + std::to_string(index);
    return roomID + " " + chess::colorName(colour);
  }
};

// Everything shared by the workers. Set up before any thread starts, except
// where noted.
struct Shared {
  Options opt;
  Script script;
  std::string floodText;   // what a flooding White sends before each move
  std::string floodReply;  // and the refusals it reads before the Board block
  std::atomic<std::int64_t> floodingRooms{0};
  tcp::endpoint server;
  Clock::time_point setupDeadline;

  std::atomic<std::int64_t> ready{0};     // connections idle at the gate
  std::atomic<std::int64_t> finished{0};  // connections done, well or not
  std::atomic<std::int64_t> retries{0};   // connect attempts repeated
  Clock::time_point start;                // written before the gate opens

  std::mutex roomMutex;  // guards rooms
  std::unordered_map<std::string, RoomRecord> rooms;
};

// One thread of the tool, with its connections and its share of the figures.
struct Worker {
  explicit Worker(Shared& s) : shared(s), io(1), gate(io, Clock::time_point::max()) {}

  Shared& shared;
  asio::io_context io;
  asio::steady_timer gate;  // waited on by idle connections until started
  bool started = false;
  bool aborted = false;
  std::vector<std::unique_ptr<Conn>> conns;
  std::size_t nextSetup = 0;

  std::vector<std::int64_t> latencies;  // nanoseconds, one per move sent (not flooding)
  std::vector<std::int64_t> beside;     // the same, of rooms beside the flooding ones
  std::vector<std::int64_t> elsewhere;  // and of the rooms on other room threads
  std::int64_t moves = 0;
  Clock::time_point lastBlock{};
  std::vector<std::string> errors;
  std::int64_t errorCount = 0;
  std::thread thread;
};

// Sets up the worker's connections one after another, and hands each one over
// to its own coroutine once the server has greeted it. Several run at once per
// worker: that many set-ups are in flight.
asio::awaitable<void> SetUpNext(Worker& w);

// Asks the worker to close everything still open (failing what has not
// finished); runs on the worker's thread.
void AbortAll(Worker& w);

// Releases every idle connection of the worker at once.
void OpenGate(Worker& w);

// What the run measured beside the workers' own figures.
struct Measures {
  Clock::duration setup{};
  std::int64_t rssBefore = -1, rssHeld = -1;  // the server's VmRSS in kB, -1: not read
  double cpuBefore = -1, cpuAfter = -1;       // the server's CPU seconds, -1: not read
};

// Prints the figures and the errors of a finished run; returns the exit
// status: 0 when every room completed (or every lobby connection was held)
// without an error, else 1.
int Report(const Shared& s, const std::vector<std::unique_ptr<Worker>>& workers, const Measures& m);

}  // namespace chess::load
