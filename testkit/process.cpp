// The kit's child processes on pipes, and a program run to its end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "testkit/testkit.h"

namespace chess::testkit {

namespace {

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One read of `fd` into `into` within `budget`. False at the end of the
// stream; true when something came or the budget passed.
bool readInto(int fd, std::string& into, bool& ended, milliseconds budget) {
  if (ended) return false;
  if (!PollFor(fd, POLLIN, static_cast<int>(budget.count()))) return true;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    ended = true;
    return false;
  }
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, ChildOptions options) {
  // A child that has gone must not kill us when we write to it.
  ::signal(SIGPIPE, SIG_IGN);
  int inPipe[2];
  int outPipe[2];
  int errPipe[2] = {-1, -1};
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return;
  in_ = Fd(inPipe[1]);
  Fd childIn(inPipe[0]);
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
  out_ = Fd(outPipe[0]);
  Fd childOut(outPipe[1]);
  if (options.SeparateErrors && !options.InheritErrors) {
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return;
    err_ = Fd(errPipe[0]);
  }
  Fd childErr(errPipe[1]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (options.DieWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
    } else {
      ::signal(SIGPIPE, SIG_DFL);
    }
    if (options.FileLimit > 0) {
      const rlimit lim{options.FileLimit, options.FileLimit};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::dup2(childIn.Get(), STDIN_FILENO);
    ::dup2(childOut.Get(), STDOUT_FILENO);
    if (!options.InheritErrors) {
      ::dup2(options.SeparateErrors ? childErr.Get() : childOut.Get(), STDERR_FILENO);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pid > 0) pid_ = pid;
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

void Child::Signal(int sig) {
  if (Running()) ::kill(pid_, sig);
}

bool Child::readSome(milliseconds budget) {
  return readInto(out_.Get(), output_, outEnded_, budget);
}

bool Child::WaitForOutput(std::string_view needle, milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  while (output_.find(needle) == std::string::npos) {
    if (Clock::now() >= deadline || !readSome(milliseconds(remainingMs(deadline)))) {
      return output_.find(needle) != std::string::npos;
    }
  }
  return true;
}

std::string Child::ReadLine(milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  std::size_t nl;
  while ((nl = output_.find('\n', lineTaken_)) == std::string::npos) {
    if (Clock::now() >= deadline || !readSome(milliseconds(remainingMs(deadline)))) return "";
  }
  std::string line = output_.substr(lineTaken_, nl - lineTaken_);
  lineTaken_ = nl + 1;
  return line;
}

std::optional<int> Child::Reap(milliseconds patience) {
  if (waitStatus_ || pid_ <= 0) return waitStatus_;
  const auto deadline = Clock::now() + patience;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      waitStatus_ = status;
      return waitStatus_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    ::usleep(2000);
  }
}

int Child::Wait(milliseconds patience) {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + patience;
  while (!outEnded_ && Clock::now() < deadline) readSome(milliseconds(remainingMs(deadline)));
  bool errEnded = err_.Get() < 0;
  while (!errEnded && Clock::now() < deadline) {
    readInto(err_.Get(), errors_, errEnded, milliseconds(remainingMs(deadline)));
  }
  std::optional<int> status = Reap(milliseconds(remainingMs(deadline)));
  if (!status) {
    timedOut_ = true;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    exited_ = true;
    return -1;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input, std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv);
  RunResult result;
  if (!child.Running()) return result;
  // The input goes in from a thread of its own while the output is read, so
  // that neither pipe can fill up and stall the other.
  std::thread feeder([&] {
    child.Write(input);
    child.CloseInput();
  });
  result.status = child.Wait(limit);
  feeder.join();
  result.timedOut = child.TimedOut();
  result.out = child.Output();
  return result;
}

std::string DescribeExit(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) return "killed by signal " + std::to_string(WTERMSIG(waitStatus));
  return "wait status " + std::to_string(waitStatus);
}

}  // namespace chess::testkit

namespace chess::testkit {

RedisServer::RedisServer(milliseconds patience, const std::string& password) {
  const char* binary = nullptr;
  for (const char* candidate : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"}) {
    if (::access(candidate, X_OK) == 0) binary = candidate;
  }
  if (binary == nullptr) {
    missing_ = "redis-server is not installed (scripts/deps installs it)";
    return;
  }
  installed_ = true;
  // The free port is only free when asked: under a parallel test run another
  // test may bind it first, and redis-server then exits. A few fresh ports
  // make that race harmless.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreeLoopbackPort();
    ChildOptions options;
    options.DieWithParent = true;
    // Its log goes nowhere, so that nothing has to read the child's output.
    std::vector<std::string> args = {binary, "--port", std::to_string(port), "--bind", "127.0.0.1",
                                     "--save", "", "--appendonly", "no", "--daemonize", "no",
                                     "--logfile", "/dev/null"};
    if (!password.empty()) {
      args.push_back("--requirepass");
      args.push_back(password);
    }
    auto redis = std::make_unique<Child>(std::move(args), options);
    if (!redis->Running()) {
      missing_ = "redis-server did not start";
      return;
    }
    const auto deadline = Clock::now() + patience;
    // Alive first, then answering: a server that answers on a port ours
    // could not bind is somebody else's.
    while (Clock::now() < deadline && !redis->Reap(milliseconds(0))) {
      Conn ping(port, 0, 1000);
      // One that wants a password answers too, with its refusal.
      const std::string pong = ping.Ok() && ping.Send("PING\r\n", 1000) ? ping.ReadLine(1000) : "";
      if (pong.starts_with("+PONG") || pong.starts_with("-NOAUTH")) {
        process_ = std::move(redis);
        port_ = port;
        return;
      }
      redis->Reap(milliseconds(20));
    }
    missing_ = "redis-server did not answer on port " + std::to_string(port);
  }
}

void RedisServer::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  process_->Reap(Patience);
  process_.reset();  // killed by its pid if it still runs
  port_ = 0;
}

}  // namespace chess::testkit
