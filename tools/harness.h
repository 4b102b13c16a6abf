// What the server tools (chess-soak, chess-hostile, chess-load) share: a
// blocking loopback client, the real server as a child process with its console
// on pipes, the server's descriptors and memory read from /proc, and the game
// both players of a room can replay from the room's ID alone.
//
// Every wait is bounded: a server that hangs makes a call return empty-handed,
// never block for ever.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "game/game.h"

namespace chess::tools {

using Clock = std::chrono::steady_clock;

// Console output: one write per line, flushed at once.
void PrintLine(const std::string& line);

// The default bound of every wait on the server: a hang is a failure, not a stall.
inline constexpr int WaitMs = 20000;

// A blocking loopback client with bounded waits, on 127.0.0.1:port. One thread
// at a time. A `source` of 2..254 connects from 127.0.0.source instead of
// 127.0.0.1, so that many short connections do not run out of ephemeral ports;
// `connectWaitMs` bounds the connect itself (a server that does not accept
// leaves the connection unmade once its backlog is full).
class Conn {
 public:
  explicit Conn(int port, int source = 0, int connectWaitMs = WaitMs);
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Sends all of `text`; false once the peer stopped taking it (or it took
  // nothing for `waitMs`).
  bool Send(std::string_view text, int waitMs = WaitMs);

  // Up to `n` bytes: fewer when the stream ends or the wait runs out.
  std::string Read(std::size_t n, int waitMs = WaitMs);

  // The next line with its line feed; what is left when the stream ends; ""
  // when the wait runs out first (a partial line stays buffered).
  std::string ReadLine(int waitMs = WaitMs);

  // Reads to the end of the stream; false when the wait ran out first.
  bool ReadToClose(std::string& out, int waitMs = WaitMs);

  // Discards whatever arrives for `ms` or until the stream ends.
  void Drain(int ms);

  bool Ended() const { return ended_; }
  bool TimedOut() const { return timedOut_; }

  // Closes with a reset (SO_LINGER 0) instead of an orderly end.
  void Reset();
  void Close();

 private:
  bool fill(int waitMs);

  int fd_ = -1;
  std::string buffered_;
  bool ended_ = false;
  bool timedOut_ = false;
};

// "CHESS-SERVER v1.0\n".
const std::string& Greeting();

// `chess server 127.0.0.1:PORT` as a child process, its standard input on a
// pipe we type into and its standard output (and error) on a pipe a reader
// thread drains, counting console lines by kind and keeping the few that
// matter (status reports, the banner, anything unexpected). The child dies with
// us. Methods may be called from any thread.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { Stop(); }

  // Starts the server and waits for its banner; false when it did not come up.
  // `fileLimit` > 0 sets the child's open-file limit (soft and hard, since the
  // server raises its soft limit to the hard one) before it runs.
  bool Start(const std::string& chess, int port, rlim_t fileLimit = 0);

  pid_t Pid() const { return pid_; }

  // Writes one console line.
  void Type(std::string_view line);

  // Waits for a console line from index `from` on that satisfies `want`;
  // returns its index + 1, or 0 after `waitMs` (or once the output ended).
  template <class Pred>
  std::size_t WaitForLine(Pred want, std::size_t from, int waitMs = WaitMs) {
    std::unique_lock lock(mutex_);
    std::size_t i = from;
    const bool found = changed_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
      for (; i < kept_.size(); ++i) {
        if (want(kept_[i])) return true;
      }
      return ended_;
    });
    return found && i < kept_.size() ? i + 1 : 0;
  }

  std::size_t KeptLines();
  std::string KeptLine(std::size_t i);

  // Console lines counted by the reader, by kind.
  struct Counts {
    std::int64_t connected = 0, started = 0, ended = 0, waiting = 0, moves = 0;
  };
  Counts Tally();

  // Waits until the counts satisfy `want`; false after `waitMs`.
  template <class Pred>
  bool WaitForTally(Pred want, int waitMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
      return want(counts_) || ended_;
    }) && want(counts_);
  }

  // Stops reading the server's output (so its writes block once the pipe is
  // full), or reads on again. While stopped, the pipe holds `pipeBytes` at most
  // (0: the kernel's default), so the stall takes hold at once.
  void PauseOutput(bool paused, int pipeBytes = 0);

  // Sends `sig` to the server.
  void Signal(int sig);

  // Waits up to `waitMs` for the server to exit; its wait status, or nothing
  // while it still runs. Afterwards the console output has been read to its end.
  std::optional<int> WaitExit(int waitMs);

  // The status report: "Active games: A | Waiting: W" and the room lines
  // after it. Nothing when the console did not answer within `waitMs`.
  struct Status {
    std::int64_t active = -1, waiting = -1;
    std::vector<std::string> roomLines;
  };
  std::optional<Status> AskStatus(int waitMs = 5000);

  // "quit" on the console, then waits for the exit (kills it by its pid if it
  // does not go). Returns the exit status, or -1.
  int Stop();

 private:
  void drain();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::optional<int> exitStatus_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> kept_;
  Counts counts_;
  bool ended_ = false;
  bool paused_ = false;
};

// Describes a wait status: "exit status 0", "killed by signal 15".
std::string DescribeExit(int waitStatus);

// The server's open descriptors and resident memory, from /proc (-1 when unknown).
struct Usage {
  int fds = -1;
  std::int64_t rssKiB = -1;
};
Usage UsageOf(pid_t pid);
std::string Describe(const Usage& u);

// The process's resident memory in KiB, or -1 when it cannot be read.
std::int64_t ReadRssKiB(long pid);

// The process's open-file soft limit, from /proc, or -1.
std::int64_t OpenFileLimitOf(pid_t pid);

// A loopback port that was free a moment ago.
int FreeLoopbackPort();

// Raises this process's open-file soft limit to the hard limit; returns the new
// soft limit.
rlim_t RaiseFileLimit();

// The honest game: both players of room `roomID` choose the same move at every
// ply from the room's ID alone (a random legal game, a fool's mate for one room
// in four, RESIGN after MaxPlies), so each knows every Board block it must
// receive.
inline constexpr int MaxPlies = 40;
std::string ChosenMove(const std::string& roomID, const chess::Game& g, int ply);

// The nearest-rank percentile `p` (0..1) of sorted samples; 0 when empty.
double Percentile(const std::vector<double>& sorted, double p);

}  // namespace chess::tools
