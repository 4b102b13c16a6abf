/*
 * Runs a chess client or server for a test and collects what it sends, prints or draws, with waits
 * built on poll and a steady-clock deadline. Fd owns the descriptors behind sockets, temporary
 * files, pipes and the pseudo-terminal, and WriteAll serves all of them. ScriptedServer plays its
 * script on its own thread, so its record is read only after a join. Child and PtyChild fork,
 * gather output through readSome and reap in Wait or the destructor; PtyChild also feeds the same
 * bytes to a Screen. ServerProcess builds on Child and learns from its output when the server is
 * up.
 */
#include "client/testkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/client.h"

namespace chess::testkit {

namespace {

using Clock = std::chrono::steady_clock;

// Cut down to whole milliseconds and never negative: poll takes a negative timeout as no limit at
// all, so a passed deadline must give 0.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is readable or `deadline` passes; false on time-out.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, remainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    // A hang-up or an error also ends the poll, so true means that a read will not block, not that
    // it will yield bytes.
    return n > 0;
  }
}

std::string readFile(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The dup keeps the file open past fclose, which closes the stream's own descriptor. The file
// vanishes when the last descriptor closes. An empty Fd means that none could be made.
Fd tempFile() {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return Fd();
  Fd fd(::dup(::fileno(f)));
  std::fclose(f);
  return fd;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test, moving onto itself would close the descriptor and leave the object empty.
  if (this != &o) {
    Reset();
    fd_ = o.Release();
  }
  return *this;
}

int Fd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    // Files, pipes and the pseudo-terminal are not sockets, so send fails on them and plain write
    // takes over. On sockets MSG_NOSIGNAL makes a closed peer an error return instead of a
    // SIGPIPE.
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = ::write(fd, text.data(), text.size());
      if (w <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Searches all that was read, so a needle split between two reads is found. Bytes that came after
// the needle are in the result too and gone from `fd`. One deadline covers all the reads.
std::string ReadUntil(int fd, std::string_view needle) {
  const auto deadline = Clock::now() + Patience;
  std::string got;
  char buf[4096];
  while (got.find(needle) == std::string::npos) {
    if (!waitReadable(fd, deadline)) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

Fd ConnectLoopback(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
  return fd;
}

int FreeLoopbackPort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system to pick a free one, and getsockname reads back which. The socket closes
  // on return, so another process may take the port before the caller does.
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 0;
  socklen_t len = sizeof sa;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// ---- ScriptedServer ----

ScriptedServer::ScriptedServer(Script script, const std::string& host)
    : script_(std::move(script)), host_(host) {
  sockaddr_storage ss{};
  socklen_t len;
  const bool v6 = host_.find(':') != std::string::npos;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, host_.c_str(), &sa->sin6_addr) != 1) return;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    if (::inet_pton(AF_INET, host_.c_str(), &sa->sin_addr) != 1) return;
    len = sizeof *sa;
  }
  Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0 || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(fd.Get(), 4) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return;
  }
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  listener_ = std::move(fd);
  listening_ = true;
  // Started last, because run uses listener_ from the new thread and needs it in place.
  thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedServer::Address() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

std::string ScriptedServer::Received() {
  // run appends to received_ without a lock, so the text may be read only after the join.
  if (thread_.joinable()) thread_.join();
  return received_;
}

void ScriptedServer::run() {
  auto deadline = Clock::now() + Patience;
  if (!waitReadable(listener_.Get(), deadline)) {
    timedOut_ = true;
    return;
  }
  Fd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  listener_.Reset();
  if (conn.Get() < 0) return;

  char buf[4096];
  // Reads what the client sends into received_; false at its end or time-out.
  auto readSome = [&] {
    if (!waitReadable(conn.Get(), deadline)) {
      timedOut_ = true;
      return false;
    }
    const ssize_t n = ::read(conn.Get(), buf, sizeof buf);
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  };

  if (script_.ReadLineFirst) {
    while (received_.find('\n') == std::string::npos && readSome()) {
    }
  }
  WriteAll(conn.Get(), script_.Send);
  if (script_.Close && !script_.CloseAfter.empty()) {
    while (received_.find(script_.CloseAfter) == std::string::npos && readSome()) {
    }
  }
  if (script_.Close) {
    if (script_.Abort) return;  // conn closes here
    // Half-close: the client sees the end of the stream, and we can still
    // record what it sends afterwards. A full close with unread data would
    // reset the connection and could discard what we sent.
    ::shutdown(conn.Get(), SHUT_WR);
  }
  // Recording gets a fresh Patience, however long the script took. Without Close our sending side
  // stays open until the client closes.
  deadline = Clock::now() + Patience;
  while (readSome()) {
  }
}

// ---- in-process client ----

ClientRun RunClientOn(const std::string& addr, std::string_view input) {
  Fd in = tempFile();
  Fd out = tempFile();
  // The write leaves the offset at the end; without the rewind below the client would read no
  // input.
  WriteAll(in.Get(), input);
  ::lseek(in.Get(), 0, SEEK_SET);
  ClientRun run;
  run.Connected = RunClient(addr, in.Get(), out.Get());
  run.Out = readFile(out.Get());
  return run;
}

// ---- Child ----

Child::Child(const std::vector<std::string>& argv) {
  int inPipe[2];
  int outPipe[2];
  // Close-on-exec keeps these ends out of other children, where a stray copy of a write end would
  // hold back the end of the stream. dup2 clears the flag on the copies the child needs.
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return;
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return;
  }
  // Built before the fork: when other threads exist, the child may make only async-signal-safe
  // calls until execv, and allocating is not one. The pointers borrow from argv.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(inPipe[0], STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(outPipe[1], STDERR_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  in_ = Fd(inPipe[1]);
  out_ = Fd(outPipe[0]);
  if (pid < 0) return;
  pid_ = pid;
}

Child::~Child() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::Write(std::string_view text) {
  if (in_.Get() >= 0) WriteAll(in_.Get(), text);
}

void Child::CloseInput() {
  in_.Reset();
}

bool Child::readSome(milliseconds budget) {
  if (outEnded_) return false;
  // A budget that runs out still returns true, since more output may come; callers need their own
  // deadline to stop.
  if (!waitReadable(out_.Get(), Clock::now() + budget)) return true;
  char buf[4096];
  const ssize_t n = ::read(out_.Get(), buf, sizeof buf);
  if (n <= 0) {
    outEnded_ = true;
    return false;
  }
  output_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool Child::WaitForOutput(std::string_view needle) {
  const auto deadline = Clock::now() + Patience;
  while (output_.find(needle) == std::string::npos) {
    if (Clock::now() >= deadline || !readSome(milliseconds(remainingMs(deadline)))) {
      return output_.find(needle) != std::string::npos;
    }
  }
  return true;
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  // One deadline covers both output and exit. The output is drained first, because a child blocked
  // on a full pipe could not exit. Input stays open unless CloseInput was called.
  const auto deadline = Clock::now() + Patience;
  while (!outEnded_ && Clock::now() < deadline) readSome(milliseconds(remainingMs(deadline)));
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the pid may be given to another process; exited_ keeps the destructor from
      // killing that one.
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return status_;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
      return -1;
    }
    ::usleep(10000);
  }
}

// ---- ServerProcess ----

ServerProcess::ServerProcess(const std::string& chess) {
  // The port may be taken between the probe and the server's own bind, so each attempt picks a new
  // one.
  for (int attempt = 0; attempt < 3 && !process_; ++attempt) {
    port_ = FreeLoopbackPort();
    addr_ = "127.0.0.1:" + std::to_string(port_);
    auto p = std::make_unique<Child>(std::vector<std::string>{chess, "server", addr_});
    if (p->WaitForOutput("Listening on " + addr_ + "\n")) {
      process_ = std::move(p);
    } else {
      // Keeps the latest failed attempt's output. The Child itself ends with this pass, killed if
      // it still runs.
      failure_ = p->Output();
    }
  }
}

int ServerProcess::Quit() {
  // Needs Up(): process_ is null when no attempt succeeded.
  process_->Write("quit\n");
  return process_->Wait();
}

// ---- Screen ----

Screen::Screen(int rows, int cols)
    : rows_(rows), cols_(cols), cells_(static_cast<std::size_t>(rows), std::string(cols, ' ')) {}

void Screen::lineFeed() {
  if (row_ + 1 < rows_) {
    ++row_;
    return;
  }
  cells_.erase(cells_.begin());
  cells_.emplace_back(static_cast<std::size_t>(cols_), ' ');
}

void Screen::put(char c) {
  // On 80 columns the 80th character leaves col_ at 80, outside the row. Only another character
  // moves on, so an exactly full row is not followed by an empty one.
  if (col_ >= cols_) {  // the wrap a vt100 keeps pending until the next character
    col_ = 0;
    lineFeed();
  }
  cells_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(col_)] = c;
  ++col_;
}

void Screen::csi(std::string_view params, char final) {
  // One entry per parameter, -1 where none was given: "5;10" gives 5 and 10, ";3" gives -1 and 3,
  // and an empty text gives a single -1, so n[0] exists in every case.
  std::vector<int> n;
  int value = -1;
  for (const char c : params) {
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
    } else if (c == ';') {
      n.push_back(value);
      value = -1;
    }
  }
  n.push_back(value);
  const auto arg = [&](std::size_t i, int fallback) {
    return i < n.size() && n[i] > 0 ? n[i] : fallback;
  };
  const auto clampRow = [&](int r) { return std::clamp(r, 0, rows_ - 1); };
  const auto clampCol = [&](int c) { return std::clamp(c, 0, cols_ - 1); };
  std::string& line = cells_[static_cast<std::size_t>(row_)];
  // While a wrap is pending col_ equals cols_, so the last column stands in for it. The edits
  // below must leave the row cols_ long, since put writes into it by index.
  const auto col = static_cast<std::size_t>(std::min(col_, cols_ - 1));
  switch (final) {
    case 'A':
      row_ = clampRow(row_ - arg(0, 1));
      break;
    case 'B':
      row_ = clampRow(row_ + arg(0, 1));
      break;
    case 'C':
      col_ = clampCol(col_ + arg(0, 1));
      break;
    case 'D':
      col_ = clampCol(std::min(col_, cols_ - 1) - arg(0, 1));
      break;
    case 'G':
      col_ = clampCol(arg(0, 1) - 1);
      break;
    case 'H':
    case 'f':
      // Parameters count from 1 and cells from 0: "5;10" sets row_ to 4 and col_ to 9.
      row_ = clampRow(arg(0, 1) - 1);
      col_ = clampCol(arg(1, 1) - 1);
      break;
    case 'K': {
      const int mode = std::max(n[0], 0);
      if (mode == 0) line.replace(col, line.size() - col, line.size() - col, ' ');
      if (mode == 1) line.replace(0, col + 1, col + 1, ' ');
      if (mode == 2) line.assign(static_cast<std::size_t>(cols_), ' ');
      break;
    }
    case 'J': {
      const int mode = std::max(n[0], 0);
      if (mode == 0) {
        line.replace(col, line.size() - col, line.size() - col, ' ');
        for (int r = row_ + 1; r < rows_; ++r) {
          cells_[static_cast<std::size_t>(r)].assign(static_cast<std::size_t>(cols_), ' ');
        }
      }
      if (mode == 2) {
        for (std::string& r : cells_) r.assign(static_cast<std::size_t>(cols_), ' ');
      }
      break;
    }
    case 'P': {
      const std::size_t k =
          std::min<std::size_t>(static_cast<std::size_t>(arg(0, 1)), line.size() - col);
      // Deleting 2 at column 2 of "abcdef" leaves "abef", and two blanks restore the length.
      line.erase(col, k);
      line.append(k, ' ');
      break;
    }
    case '@': {
      const std::size_t k =
          std::min<std::size_t>(static_cast<std::size_t>(arg(0, 1)), line.size() - col);
      // Inserting 1 at column 2 of "abcdef" gives "ab cdef"; resize then drops the "f" pushed over
      // the edge.
      line.insert(col, k, ' ');
      line.resize(static_cast<std::size_t>(cols_));
      break;
    }
    default:
      break;  // colours, modes, scrolling regions: nothing a test reads
  }
}

void Screen::Feed(std::string_view bytes) {
  // pending_ outlives the call, so a sequence split between two reads is still recognised.
  for (const char c : bytes) {
    if (!pending_.empty()) {
      pending_ += c;
      if (pending_.size() == 2 && c != '[') {
        // ESC ( B and the like take one more byte; ESC = and the like none.
        if (c != '(' && c != ')') pending_.clear();
        continue;
      }
      if (pending_.size() == 3 && (pending_[1] == '(' || pending_[1] == ')')) {
        pending_.clear();
        continue;
      }
      // A byte from 0x40 to 0x7E ends the sequence. For ESC [ 2 K the parameters passed on are
      // "2".
      if (pending_.size() > 2 && pending_[1] == '[' && c >= 0x40 && c <= 0x7E) {
        csi(std::string_view(pending_).substr(2, pending_.size() - 3), c);
        pending_.clear();
      }
      if (pending_.size() > 64) pending_.clear();  // not a sequence we know
      continue;
    }
    switch (c) {
      case '\x1b':
        pending_ = c;
        break;
      case '\r':
        col_ = 0;
        break;
      case '\n':
        lineFeed();
        break;
      case '\b':
        if (col_ > 0) col_ = std::min(col_, cols_) - 1;
        break;
      case '\t':
        // Stops lie 8 columns apart: 3 goes to 8 and 8 to 16, while 75 is held at 79 on 80
        // columns.
        col_ = std::min((col_ / 8 + 1) * 8, cols_ - 1);
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) put(c);
        break;  // the bell and other controls draw nothing
    }
  }
}

std::string Screen::Text() const {
  std::vector<std::string> rows;
  // In a blank row the search gives npos, and npos + 1 wraps to 0, which leaves an empty string.
  for (const std::string& r : cells_) rows.push_back(r.substr(0, r.find_last_not_of(' ') + 1));
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "\n" : "") + rows[i];
  return out;
}

std::string Screen::CursorLine() const {
  const std::string& r = cells_[static_cast<std::size_t>(row_)];
  return r.substr(0, r.find_last_not_of(' ') + 1);
}

// ---- PtyChild ----

PtyChild::PtyChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Must match the size of screen_, or the child would wrap and scroll where the Screen does not.
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    ::setenv("TERM", "vt100", 1);
    ::setenv("EDITRC", "/dev/null", 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  master_ = Fd(master);
  pid_ = pid;
}

PtyChild::~PtyChild() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void PtyChild::Type(std::string_view keys) {
  if (master_.Get() >= 0) WriteAll(master_.Get(), keys);
}

bool PtyChild::readSome(milliseconds budget) {
  if (outEnded_) return false;
  if (!waitReadable(master_.Get(), Clock::now() + budget)) return true;
  char buf[4096];
  const ssize_t n = ::read(master_.Get(), buf, sizeof buf);
  if (n <= 0) {  // EIO once the child and its terminal are gone
    outEnded_ = true;
    return false;
  }
  output_.append(buf, static_cast<std::size_t>(n));
  screen_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
  return true;
}

bool PtyChild::WaitFor(const std::function<bool(const Screen&)>& done) {
  const auto deadline = Clock::now() + Patience;
  // Asked before the first read and again after each one, so `done` may see a half-drawn screen.
  while (!done(screen_)) {
    if (Clock::now() >= deadline || !readSome(milliseconds(remainingMs(deadline)))) {
      return done(screen_);
    }
  }
  return true;
}

bool PtyChild::WaitForText(std::string_view needle) {
  // Text that was erased or scrolled off does not count. Rows lose their trailing blanks, so a
  // needle ending in a blank fails at the end of a row.
  return WaitFor([&](const Screen& s) { return s.Text().find(needle) != std::string::npos; });
}

bool PtyChild::StaysQuiet(milliseconds quiet) {
  // Counts bytes rather than visible changes, so a sequence that draws nothing breaks the quiet,
  // and so does earlier output not yet read.
  const std::size_t before = output_.size();
  const auto deadline = Clock::now() + quiet;
  while (Clock::now() < deadline && readSome(milliseconds(remainingMs(deadline)))) {
  }
  return output_.size() == before;
}

int PtyChild::Wait() {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + Patience;
  while (!outEnded_ && Clock::now() < deadline) readSome(milliseconds(remainingMs(deadline)));
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
      return -1;
    }
    ::usleep(10000);
  }
}

}  // namespace chess::testkit
