// The test kit: what the tests, the tools and the fuzzers use to drive the
// program from outside. Child processes on pipes or on a pseudo-terminal, the
// real server as a child process with its console read by a thread of its own,
// a loopback client, a free loopback port, and a process's descriptors and
// memory from /proc.
//
// Every wait is bounded: a program that hangs makes a call return
// empty-handed, never block for ever. Every wait also resumes after EINTR with
// the time that is left, because libFuzzer's SIGALRM (installed without
// SA_RESTART) interrupts the blocking calls of a fuzz target's own thread.
// Children are ended only by their pid, never by name.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace chess::testkit {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long one wait of a child process lasts by default before it gives up.
inline constexpr milliseconds Patience{10000};
// The default bound of every wait on a socket or on the server's console.
inline constexpr int WaitMs = 20000;

// A fresh directory under /tmp, removed with all it holds when it goes out of
// scope. Path is "" when none could be made.
struct TempDir {
  std::string Path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};
// The contents of a file; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  int Release();
  void Reset();

 private:
  int fd_ = -1;
};

// Waits up to `ms` for `events` on `fd`; true when they came. Resumes after
// EINTR.
bool PollFor(int fd, short events, int ms);

// Writes all of `text` to `fd` (a socket or a pipe); stops quietly when the
// peer has gone.
void WriteAll(int fd, std::string_view text);

// Reads `fd` until what was read contains `needle`, the stream ends, or
// Patience runs out. Returns all that was read.
std::string ReadUntil(int fd, std::string_view needle);

// A blocking TCP connection to `host`:`port` ("127.0.0.1" or "::1"), made
// within `waitMs`; an empty Fd when it was refused or not made in time. A
// `source` of 2..254 connects from 127.0.0.source instead of 127.0.0.1, so
// that many short connections do not run out of ephemeral ports. TCP_NODELAY
// is set.
Fd ConnectLoopback(int port, std::string_view host = "127.0.0.1", int source = 0,
                   int waitMs = WaitMs);

// A loopback port that was free a moment ago.
int FreeLoopbackPort();

// Both ends of one TCP connection over 127.0.0.1 (blocking, TCP_NODELAY), the
// connecting end first; empty Fds when it could not be made.
std::pair<Fd, Fd> LoopbackPair();

// A loopback client with bounded waits and a read buffer. One thread at a time.
class Conn {
 public:
  // Connects as ConnectLoopback does; check Ok().
  explicit Conn(int port, int source = 0, int connectWaitMs = WaitMs);
  Conn(std::string_view host, int port);
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Ok() const { return fd_.Get() >= 0; }
  int Fd() const { return fd_.Get(); }
  // The local port of the connection (0 when there is none).
  int LocalPort() const;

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
  // What a failed check shows about this connection: timed out, ended, and
  // the start of what is buffered.
  std::string Describe() const;

  // Makes the receive buffer as small as the system allows, so that a client
  // that does not read backs the server's writes up quickly.
  void ShrinkReceiveBuffer();
  // Stops sending (the peer sees the end of the stream).
  void ShutdownWrite();
  // Ends both directions but keeps the descriptor: unlike a close, it wakes a
  // Send blocked on another thread, and every later Send fails at once.
  void Shutdown();
  // Closes with a reset (SO_LINGER 0) instead of an orderly end.
  void Reset();
  void Close();

 private:
  bool fill(int waitMs);

  testkit::Fd fd_;
  std::string buffered_;
  bool ended_ = false;
  bool timedOut_ = false;
};

// What the scripted server does with its one connection.
struct Script {
  std::string Send;            // written in one piece as soon as the client is accepted
  bool Close = true;           // then end our side (the client reads end of stream)
  bool ReadLineFirst = false;  // read one line from the client before sending
  bool Abort = false;          // close the socket outright instead of shutting down writes
  // When set, Close waits until what the client sent contains this text.
  std::string CloseAfter = {};
};

// A server on a loopback port that accepts one connection, plays its Script,
// and records every byte the client sends until the client closes (or
// Patience runs out). The work runs on its own thread from construction.
class ScriptedServer {
 public:
  // `host` is "127.0.0.1" or "::1". Check Listening() before use.
  explicit ScriptedServer(Script script, const std::string& host = "127.0.0.1");
  ~ScriptedServer();

  bool Listening() const { return listening_; }
  int Port() const { return port_; }
  // "127.0.0.1:PORT" or "[::1]:PORT".
  std::string Address() const;

  // Waits for the session to end; returns all the client sent.
  std::string Received();
  // True when a wait ran out of Patience: the client hung or never came.
  bool TimedOut() const { return timedOut_; }

 private:
  void run();

  Script script_;
  std::string host_;
  Fd listener_;  // the server thread's once it runs
  bool listening_ = false;
  int port_ = 0;
  std::string received_;
  std::atomic<bool> timedOut_{false};
  std::thread thread_;
};

// How a Child is started.
struct ChildOptions {
  // Standard error on a pipe of its own (Errors()) instead of merged into
  // standard output.
  bool SeparateErrors = false;
  // Standard error left as ours (for a child whose standard output is a line
  // protocol); overrides SeparateErrors.
  bool InheritErrors = false;
  // The child is killed when we end, however we end, and starts as from a
  // shell: default signal dispositions, nothing blocked.
  bool DieWithParent = false;
  // > 0: the child's open-file limit, soft and hard.
  rlim_t FileLimit = 0;
};

// A child process with its standard input and output on pipes. The
// destructor kills it, by its pid, if it still runs. Starting one ignores
// SIGPIPE in this process, so that writing to a child that has gone fails
// instead of killing us; the child itself starts with SIGPIPE as it should be.
// One thread at a time, except that Write and CloseInput may run on a thread
// of their own.
class Child {
 public:
  // Starts argv[0] with the given arguments; check Running() afterwards.
  explicit Child(const std::vector<std::string>& argv, ChildOptions options = {});
  ~Child();

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Running() const { return pid_ > 0 && !exited_; }
  pid_t Pid() const { return pid_; }
  void Write(std::string_view text);
  void CloseInput();
  // Sends `sig` to the child, by its pid.
  void Signal(int sig);

  // Collects output until all of it contains `needle`; false if the output
  // ended or the wait ran out first.
  bool WaitForOutput(std::string_view needle, milliseconds patience = Patience);
  // The next line of output not yet taken by ReadLine, without its line feed;
  // "" when none is complete within `patience` or the output ended.
  std::string ReadLine(milliseconds patience);
  // Collects output (and errors) to their end and waits for the exit.
  // Returns the exit status, or -1 if the child had to be killed (TimedOut())
  // or died from a signal.
  int Wait(milliseconds patience = Patience);
  // Waits up to `patience` for the exit without reading anything; the raw
  // wait status, or nothing while it still runs.
  std::optional<int> Reap(milliseconds patience);
  bool TimedOut() const { return timedOut_; }

  // The read end of the output pipe, for a caller that reads it itself
  // instead of through WaitForOutput and Wait.
  int OutputFd() const { return out_.Get(); }
  const std::string& Output() const { return output_; }
  const std::string& Errors() const { return errors_; }

 private:
  // Reads what is available within `budget`; false at the end of output.
  bool readSome(milliseconds budget);

  pid_t pid_ = -1;
  bool exited_ = false;
  std::optional<int> waitStatus_;
  bool timedOut_ = false;
  testkit::Fd in_;
  testkit::Fd out_;
  testkit::Fd err_;
  bool outEnded_ = false;
  std::string output_;
  std::size_t lineTaken_ = 0;  // the part of output_ that ReadLine has returned
  std::string errors_;
};

// A finished run of a program.
struct RunResult {
  int status = -1;  // exit status, or -1 when killed or not started
  std::string out;  // standard output and standard error, as they came
  bool timedOut = false;
};

// Runs `program` with `args`, feeds it `input` and then the end of input, and
// collects everything it prints. A run longer than `limit` is killed.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

#ifdef CHESS_BINARY
// RunProgram on the chess executable of this build (a test target defines
// CHESS_BINARY).
inline RunResult RunChess(const std::vector<std::string>& args, const std::string& input,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return RunProgram(CHESS_BINARY, args, input, limit);
}
#endif

// Describes a wait status: "exit status 0", "killed by signal 15".
std::string DescribeExit(int waitStatus);

// A redis-server of our own on a free loopback port, with nothing saved to
// disk and its log discarded, as a Child that dies with us: stopped (SIGTERM,
// then by its pid) when the object goes. Port() is 0 when redis-server is not
// installed or did not answer within `patience` on any of a few ports, and
// Missing() tells why. With a password it requires it of every client
// (requirepass). One thread at a time.
class RedisServer {
 public:
  explicit RedisServer(milliseconds patience = Patience, const std::string& password = "");
  explicit RedisServer(const std::string& password) : RedisServer(Patience, password) {}
  ~RedisServer() { Stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Whether redis-server is on this machine at all: a test skips without it,
  // and fails when it is there and would not answer.
  bool Installed() const { return installed_; }
  int Port() const { return port_; }
  const std::string& Missing() const { return missing_; }
  // Ends it (SIGTERM, a bounded wait, then SIGKILL); Port() is 0 after.
  void Stop();

 private:
  std::unique_ptr<Child> process_;
  bool installed_ = false;
  int port_ = 0;
  std::string missing_;
};

// `chess server 127.0.0.1:PORT` as a child process, its standard input on a
// pipe we type into and its standard output (and error) on a pipe a reader
// thread drains, counting console lines by kind and keeping the few that
// matter (status reports, the banner, anything unexpected). The child dies
// with us. Methods may be called from any thread.
class ServerProcess {
 public:
  ServerProcess() = default;
  // Starts the server from the binary `chess` on a loopback port that was free
  // a moment ago (a few attempts, since another program may take the port
  // meanwhile); check Up().
  explicit ServerProcess(const std::string& chess);
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { Stop(); }

  // Starts the server and waits for its banner; false when it did not come up.
  // `fileLimit` > 0 sets the child's open-file limit (soft and hard, since the
  // server raises its soft limit to the hard one) before it runs. `extra`
  // follows the address on the command line (server options).
  bool Start(const std::string& chess, int port, rlim_t fileLimit = 0,
             const std::vector<std::string>& extra = {});

  bool Up() const { return child_ != nullptr; }
  // What the server printed when it did not come up.
  std::string Failure();
  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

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
  int Quit() { return Stop(); }

 private:
  void drain();

  std::unique_ptr<Child> child_;
  pid_t pid_ = -1;  // the child's, kept apart so Signal may run beside WaitExit
  int port_ = 0;
  std::optional<int> exitStatus_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> kept_;
  Counts counts_;
  bool ended_ = false;
  bool paused_ = false;
};

// A terminal's screen as a program has drawn it: rows of text and a cursor,
// from the bytes it wrote. Knows what a line editor uses on a vt100: printing
// with wrap at the last column, carriage return, line feed with scrolling,
// backspace, tab, and the CSI sequences for cursor moves (A B C D G H f),
// erasing (K J) and deleting or inserting characters (P @). Other escape
// sequences are consumed and ignored. Bytes are cells: tests use ASCII.
class Screen {
 public:
  Screen(int rows, int cols);

  void Feed(std::string_view bytes);

  // The rows with trailing blanks removed, joined with line feeds, without
  // the empty rows at the bottom.
  std::string Text() const;
  // The row the cursor is on, trailing blanks removed.
  std::string CursorLine() const;
  int CursorRow() const { return row_; }
  int CursorCol() const { return col_; }

 private:
  void put(char c);
  void lineFeed();
  void csi(std::string_view params, char final);

  int rows_;
  int cols_;
  std::vector<std::string> cells_;
  int row_ = 0;
  int col_ = 0;
  std::string pending_;  // an escape sequence not yet complete
};

// A child process on a pseudo-terminal of 24 rows and 80 columns, with TERM
// set to vt100 and EDITRC to /dev/null (so the user's libedit settings do not
// apply). What it writes is drawn on a Screen. The destructor kills it, by its
// pid, if it still runs.
class PtyChild {
 public:
  // `env` holds NAME=value settings added to the child's environment (after
  // TERM and EDITRC, so they may replace those too).
  explicit PtyChild(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~PtyChild();

  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  bool Running() const { return pid_ > 0 && !exited_; }
  pid_t Pid() const { return pid_; }
  // Sends keys as if typed: "\r" is Enter.
  void Type(std::string_view keys);

  // Reads output until `done` holds for the screen; false if the output
  // ended or Patience ran out first.
  bool WaitFor(const std::function<bool(const Screen&)>& done);
  // WaitFor the screen's text to contain `needle`.
  bool WaitForText(std::string_view needle);
  // Reads output for `quiet` and returns true if nothing came: for checking
  // that something does not happen, never as a wait for something that does.
  bool StaysQuiet(milliseconds quiet);
  // Reads output to its end and waits for the exit. Returns the exit status,
  // or -1 if the child had to be killed or died from a signal.
  int Wait();

  const Screen& GetScreen() const { return screen_; }
  const std::string& Output() const { return output_; }

 private:
  bool readSome(milliseconds budget);

  pid_t pid_ = -1;
  bool exited_ = false;
  testkit::Fd master_;
  bool outEnded_ = false;
  std::string output_;
  Screen screen_{24, 80};
};

// The server's open descriptors and resident memory, from /proc (-1 when unknown).
struct Usage {
  int fds = -1;
  std::int64_t rssKiB = -1;
};
Usage UsageOf(pid_t pid);
std::string Describe(const Usage& u);

// The process's resident memory in KiB, or -1 when it cannot be read.
std::int64_t ReadRssKiB(long pid);

// The CPU time the process has used so far (all its threads, user and system),
// in seconds, or -1 when it cannot be read.
double ReadCpuSeconds(long pid);

// The process's open-file soft limit, from /proc, or -1.
std::int64_t OpenFileLimitOf(pid_t pid);

// Raises this process's open-file soft limit to the hard limit; returns the new
// soft limit.
rlim_t RaiseFileLimit();

// The path of an installed program: on PATH, or in Debian's /usr/games (where
// stockfish and pgn-extract live); nothing when it is not installed.
std::optional<std::string> FindProgram(std::string_view name);

// One PGN game read back by an independent reader, Debian's pgn-extract.
struct PgnReplay {
  bool Installed = false;  // pgn-extract was found and ran
  bool Ok = false;         // it replayed the game without a diagnostic
  std::string FinalFEN;    // the FEN of the final position it reached
  std::string Output;      // what it wrote, diagnostics last, for a failed check
};

// Feeds `pgn` to pgn-extract, which replays every move and checks the result
// token against the Result tag; Ok when it reported nothing and wrote the
// final position.
PgnReplay ReplayWithPgnExtract(const std::string& pgn);

}  // namespace chess::testkit
