#include "tools/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "protocol/protocol.h"

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace chess::tools {

using namespace std::chrono_literals;

void PrintLine(const std::string& line) {
  const std::string s = line + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

Conn::Conn(int port, int source, int connectWaitMs) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (source >= 2 && source <= 254) {
    // The port is chosen at connect, for the whole address pair.
    const int one = 1;
    setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000000u + static_cast<std::uint32_t>(source));
    bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool made = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!made && errno == EINPROGRESS) {
    pollfd p{fd_, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    made = poll(&p, 1, connectWaitMs) == 1 &&
           getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (!made) {
    close(fd_);
    fd_ = -1;
    return;
  }
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool Conn::Send(std::string_view text, int waitMs) {
  while (!text.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, waitMs) != 1) return false;
    const ssize_t n = send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Conn::Read(std::size_t n, int waitMs) {
  while (buffered_.size() < n && fill(waitMs)) {
  }
  std::string out = buffered_.substr(0, n);
  buffered_.erase(0, out.size());
  return out;
}

std::string Conn::ReadLine(int waitMs) {
  std::size_t at;
  while ((at = buffered_.find('\n')) == std::string::npos && fill(waitMs)) {
  }
  if (at == std::string::npos && !ended_) return "";
  return Read(at == std::string::npos ? buffered_.size() : at + 1, waitMs);
}

bool Conn::ReadToClose(std::string& out, int waitMs) {
  while (fill(waitMs)) {
  }
  out += buffered_;
  buffered_.clear();
  return ended_;
}

void Conn::Drain(int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!ended_ && Clock::now() < until) {
    fill(10);
    buffered_.clear();
  }
}

void Conn::Reset() {
  if (fd_ < 0) return;
  linger hard{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Close();
}

void Conn::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool Conn::fill(int waitMs) {
  if (ended_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, waitMs) != 1) {
    timedOut_ = true;
    return false;
  }
  char buf[8192];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;  // poll again
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  buffered_.append(buf, static_cast<std::size_t>(n));
  return true;
}

const std::string& Greeting() {
  static const std::string g = std::string(chess::GreetingText) + "\n";
  return g;
}

bool ServerProcess::Start(const std::string& chess, int port, rlim_t fileLimit) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {chess, "server", addr};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The server must not outlive us, however we end. It starts as from a
    // shell: default signal dispositions, nothing blocked.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (fileLimit > 0) {
      const rlimit lim{fileLimit, fileLimit};
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execv(chess.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (pid_ < 0) {
    close(in[1]);
    close(out[0]);
    pid_ = -1;
    return false;
  }
  input_ = in[1];
  output_ = out[0];
  reader_ = std::thread([this] { drain(); });
  return WaitForLine([](std::string_view l) { return l.starts_with("Type 'status'"); }, 0);
}

void ServerProcess::Type(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  if (write(input_, text.data(), text.size()) < 0) return;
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
  if (paused && pipeBytes > 0) {
    // Shrinking fails while the pipe holds more than the new size; the reader
    // empties it within moments.
    for (int i = 0; i < 100 && fcntl(output_, F_SETPIPE_SZ, pipeBytes) < 0; ++i) {
      std::this_thread::sleep_for(1ms);
    }
  }
  {
    std::lock_guard lock(mutex_);
    paused_ = paused;
  }
  changed_.notify_all();
  if (!paused) fcntl(output_, F_SETPIPE_SZ, 1 << 16);
}

void ServerProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

std::optional<int> ServerProcess::WaitExit(int waitMs) {
  if (exitStatus_) return exitStatus_;
  if (pid_ <= 0) return std::nullopt;
  const auto until = Clock::now() + std::chrono::milliseconds(waitMs);
  int status = 0;
  for (;;) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) break;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  exitStatus_ = status;
  PauseOutput(false);
  if (reader_.joinable()) reader_.join();
  return exitStatus_;
}

int ServerProcess::Stop() {
  if (pid_ <= 0) return -1;
  std::optional<int> status = exitStatus_;
  if (!status) {
    Type("quit");
    PauseOutput(false);
    status = WaitExit(10000);
  }
  if (!status) {
    kill(pid_, SIGKILL);
    status = WaitExit(10000);
  }
  close(input_);
  if (reader_.joinable()) reader_.join();
  close(output_);
  pid_ = -1;
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::optional<ServerProcess::Status> ServerProcess::AskStatus(int waitMs) {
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
  std::string partial;
  char buf[65536];
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !paused_; });
    }
    const ssize_t n = read(output_, buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    std::size_t start = 0;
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
        ++counts_.moves;
      } else if (kept_.size() < 100000) {
        kept_.emplace_back(line);  // status headers, the banner, anything unexpected
      }
    }
    partial.erase(0, start);
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::string DescribeExit(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) return "killed by signal " + std::to_string(WTERMSIG(waitStatus));
  return "wait status " + std::to_string(waitStatus);
}

Usage UsageOf(pid_t pid) {
  Usage u;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    u.fds = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++u.fds;
    }
    closedir(d);
  }
  u.rssKiB = ReadRssKiB(pid);
  return u;
}

std::string Describe(const Usage& u) {
  return std::to_string(u.fds) + " fds, " + std::to_string(u.rssKiB) + " KiB resident";
}

std::int64_t ReadRssKiB(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("VmRSS:")) continue;
    const std::size_t digits = line.find_first_of("0123456789");
    return digits == std::string::npos ? -1 : std::strtoll(line.c_str() + digits, nullptr, 10);
  }
  return -1;
}

std::int64_t OpenFileLimitOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    const std::size_t digits = line.find_first_of("0123456789");
    return digits == std::string::npos ? -1 : std::strtoll(line.c_str() + digits, nullptr, 10);
  }
  return -1;
}

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

rlim_t RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

namespace {

std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

std::uint64_t hashOf(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

}  // namespace

std::string ChosenMove(const std::string& roomID, const chess::Game& g, int ply) {
  if (hashOf(roomID) % 4 == 0) {
    static constexpr std::string_view foolsMate[] = {"f2f3", "e7e5", "g2g4", "d8h4"};
    return std::string(foolsMate[ply]);
  }
  if (ply >= MaxPlies) return std::string(chess::ResignWord);
  const std::vector<chess::Move> legal = g.Board.generateLegalMoves(g.Turn);
  const chess::Move& m =
      legal[splitmix(hashOf(roomID) ^ static_cast<std::uint64_t>(ply)) % legal.size()];
  return chess::MoveToAlgebraic(m);
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace chess::tools
