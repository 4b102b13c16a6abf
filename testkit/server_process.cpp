// The real server as a child process, its console read by a thread of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "testkit/testkit.h"

namespace chess::testkit {

using namespace std::chrono_literals;

// A failed Start leaves child_ null, so Up() stays false and the loop tries again with a newly
// picked port, three attempts at most.
ServerProcess::ServerProcess(const std::string& chess) {
  for (int attempt = 0; attempt < 3 && !Up(); ++attempt) Start(chess, FreeLoopbackPort());
}

bool ServerProcess::Start(const std::string& chess, int port, rlim_t fileLimit,
                          const std::vector<std::string>& extra) {
  port_ = port;
  {
    std::lock_guard lock(mutex_);
    kept_.clear();
    counts_ = {};
    ended_ = false;
    paused_ = false;
  }
  exitStatus_.reset();
  ChildOptions options;
  options.DieWithParent = true;
  options.FileLimit = fileLimit;
  std::vector<std::string> argv{chess, "server", Addr()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  child_ = std::make_unique<Child>(argv, options);
  if (!child_->Running()) {
    child_.reset();
    return false;
  }
  pid_ = child_->Pid();
  // reader_ must not be joinable at this point, because assigning over a joinable std::thread
  // terminates the program. A second Start therefore needs a Stop first.
  reader_ = std::thread([this] { drain(); });
  if (WaitForLine([](std::string_view l) { return l.starts_with("Type 'status'"); }, 0)) {
    return true;
  }
  // Stop joins the reader and drops child_, which makes Up() false, but kept_ survives so that
  // Failure can still report the output.
  Stop();
  return false;
}

std::string ServerProcess::Failure() {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const std::string& line : kept_) out += line + "\n";
  return out.empty() ? "no output" : out;
}

void ServerProcess::Type(std::string_view line) {
  if (child_) child_->Write(std::string(line) + "\n");
}

std::size_t ServerProcess::KeptLines() {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

std::string ServerProcess::KeptLine(std::size_t i) {
  std::lock_guard lock(mutex_);
  return i < kept_.size() ? kept_[i] : std::string();
}

ServerProcess::Counts ServerProcess::Tally() {
  std::lock_guard lock(mutex_);
  return counts_;
}

void ServerProcess::PauseOutput(bool paused, int pipeBytes) {
  if (!child_) return;
  const int output = child_->OutputFd();
  if (paused && pipeBytes > 0) {
    // Shrinking fails while the pipe holds more than the new size; the reader
    // empties it within moments.
    for (int i = 0; i < 100 && ::fcntl(output, F_SETPIPE_SZ, pipeBytes) < 0; ++i) {
      std::this_thread::sleep_for(1ms);
    }
  }
  {
    std::lock_guard lock(mutex_);
    paused_ = paused;
  }
  changed_.notify_all();
  if (!paused) ::fcntl(output, F_SETPIPE_SZ, 1 << 16);
}

void ServerProcess::Signal(int sig) {
  // pid_ is -1 before a start and after Stop, and kill with -1 would signal every process we are
  // permitted to signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> ServerProcess::WaitExit(int waitMs) {
  if (exitStatus_) return exitStatus_;
  if (!child_) return std::nullopt;
  std::optional<int> status = child_->Reap(milliseconds(waitMs));
  if (!status) return std::nullopt;
  exitStatus_ = status;
  // A paused reader sleeps on changed_ and would never reach the end of the output, so the join
  // below would hang without this.
  PauseOutput(false);
  if (reader_.joinable()) reader_.join();
  return exitStatus_;
}

int ServerProcess::Stop() {
  if (!child_) return -1;
  std::optional<int> status = exitStatus_;
  if (!status) {
    Type("quit");
    // A server blocked writing to a full pipe may never get to read "quit", so reading resumes
    // before the wait.
    PauseOutput(false);
    status = WaitExit(10000);
  }
  if (!status) {
    Signal(SIGKILL);
    status = WaitExit(10000);
  }
  child_->CloseInput();
  PauseOutput(false);
  // The reader uses a descriptor that child_ owns, so it has to finish before child_ is destroyed.
  if (reader_.joinable()) reader_.join();
  child_.reset();
  pid_ = -1;
  // The raw wait status is decoded here: on Linux 256 means exit status 1 and gives 1, while 9
  // means killed by SIGKILL and gives -1.
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::optional<ServerProcess::Status> ServerProcess::AskStatus(int waitMs) {
  // Taken before typing, so that the header of an earlier report cannot match. With 7 lines kept,
  // a header at index 7 gives at = 8: KeptLine(7) is the header and the room search starts at
  // index 8.
  const std::size_t from = KeptLines();
  Type("status");
  const std::size_t at =
      WaitForLine([](std::string_view l) { return l.starts_with("Active games: "); }, from, waitMs);
  if (at == 0) return std::nullopt;
  Status s;
  const std::string header = KeptLine(at - 1);
  long long active = 0, waiting = 0;
  if (std::sscanf(header.c_str(), "Active games: %lld | Waiting: %lld", &active, &waiting) != 2) {
    return std::nullopt;
  }
  s.active = active;
  s.waiting = waiting;
  std::size_t next = at;
  // Each room line gets its own waitMs, so 2 active games at 5000 ms can take up to 15 seconds
  // including the header.
  for (std::int64_t i = 0; i < s.active; ++i) {
    next = WaitForLine(
        [](std::string_view l) {
          return l.starts_with("  ") && l.find(" vs ") != std::string_view::npos;
        },
        next, waitMs);
    if (next == 0) return std::nullopt;
    s.roomLines.push_back(KeptLine(next - 1));
  }
  return s;
}

void ServerProcess::drain() {
  const int output = child_->OutputFd();
  std::string partial;
  char buf[65536];
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !paused_; });
    }
    const ssize_t n = ::read(output, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    std::size_t start = 0;
    // A read may end in mid-line. From "[+] a\n  b" one connection is counted, 6 bytes are erased
    // and "  b" waits for the next read. An unterminated last line is dropped.
    for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line(partial.data() + start, nl - start);
      const bool indented = line.starts_with("  ");
      if (line.starts_with("[+] ")) {
        ++counts_.connected;
      } else if (line.starts_with("[=] Game ended: ")) {
        ++counts_.ended;
      } else if (line.starts_with("[=] Game: ")) {
        ++counts_.started;
      } else if (indented && line.find(" vs ") != std::string_view::npos) {
        kept_.emplace_back(line);  // a room line of a status report
      } else if (indented && line.ends_with("waiting for opponent...")) {
        ++counts_.waiting;
      } else if (indented) {
        // The two narrower indented tests must come first, or room lines would count as moves and
        // AskStatus would wait for them in vain.
        ++counts_.moves;
      } else if (kept_.size() < 100000) {
        kept_.emplace_back(line);  // status headers, the banner, anything unexpected
      }
    }
    partial.erase(0, start);
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  // Set under the mutex so that a waiter cannot miss it between its check and its sleep.
  ended_ = true;
  changed_.notify_all();
}

}  // namespace chess::testkit
