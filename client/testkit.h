// Test support for the client's tests: a scripted server on loopback, an
// in-process client run on temporary files, child processes of the chess
// binary with their console on pipes or on a pseudo-terminal, and the real
// server as a child process. Every wait here is bounded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace chess::testkit {

using std::chrono::milliseconds;

// How long any single wait of these helpers may last before it gives up.
inline constexpr milliseconds Patience{10000};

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

// The console of an in-process client run.
struct ClientRun {
  bool Connected = false;  // RunClient's result
  std::string Out;         // all the client printed
};

// Runs the client against `addr` with `input` as its whole standard input.
ClientRun RunClientOn(const std::string& addr, std::string_view input);

// Reads `fd` until what was read contains `needle`, the stream ends, or
// Patience runs out. Returns all that was read.
std::string ReadUntil(int fd, std::string_view needle);

// Writes all of `text` to `fd`.
void WriteAll(int fd, std::string_view text);

// A TCP connection to 127.0.0.1:`port`, or an empty Fd.
Fd ConnectLoopback(int port);

// A loopback port that was free a moment ago.
int FreeLoopbackPort();

// A child process with its standard input and output (standard error merged
// into it) on pipes. The destructor kills it, by its pid, if it still runs.
class Child {
 public:
  // Starts argv[0] with the given arguments; check Running() afterwards.
  explicit Child(const std::vector<std::string>& argv);
  ~Child();

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Running() const { return pid_ > 0 && !exited_; }
  void Write(std::string_view text);
  void CloseInput();

  // Collects output until all of it contains `needle`; false if the output
  // ended or Patience ran out first.
  bool WaitForOutput(std::string_view needle);
  // Collects output to its end and waits for the exit. Returns the exit
  // status, or -1 if the child had to be killed or died from a signal.
  int Wait();

  const std::string& Output() const { return output_; }

 private:
  // Reads what is available within `budget`; false at the end of output.
  bool readSome(milliseconds budget);

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  Fd in_;
  Fd out_;
  bool outEnded_ = false;
  std::string output_;
};

// `chess server 127.0.0.1:PORT` from the binary at `chess`, on a port that was
// free a moment ago, with its console kept open (the server stops when its
// input ends). The destructor kills it, by its pid, if it still runs.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& chess);

  bool Up() const { return process_ != nullptr; }
  const std::string& Failure() const { return failure_; }
  const std::string& Addr() const { return addr_; }
  int Port() const { return port_; }

  // Asks the operator console to quit; returns the exit status.
  int Quit();

 private:
  std::unique_ptr<Child> process_;
  std::string failure_;
  std::string addr_;
  int port_ = 0;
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
  explicit PtyChild(const std::vector<std::string>& argv);
  ~PtyChild();

  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  bool Running() const { return pid_ > 0 && !exited_; }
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
  Fd master_;
  bool outEnded_ = false;
  std::string output_;
  Screen screen_{24, 80};
};

}  // namespace chess::testkit
