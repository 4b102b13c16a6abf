/*
 * Holds large numbers of loopback connections open against a server by spreading them over child
 * processes that run this same program with --holder. The parent side writes one-line commands to
 * a child's input and reads one-line answers. In the child, a single-threaded epoll loop serves
 * both that input and the sockets, and its counters follow each connection from connecting to held
 * to closed. An open command is answered only once its last connect has settled, so the parent has
 * to read each answer before it asks for the next one.
 */
#include "tools/hostile/holder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "protocol/protocol.h"
#include "tools/harness.h"
#include "tools/hostile/attacks.h"

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace chess::hostile {

using tools::Clock;

namespace {

// Applies to an open command and to refilling separately, so both together can have twice this
// many pending.
constexpr int InFlight = 256;  // connects under way at once
constexpr int ConnectTimeoutMs = 3000;

// One connection of a holder, indexed by its descriptor.
struct Slot {
  bool used = false;
  bool connecting = false;
  bool greeted = false;
  bool refill = false;   // opened to replace one the server closed
  bool matched = false;  // its MATCHED line came
  std::size_t received = 0;
  Clock::time_point startedAt;    // connect called
  Clock::time_point connectedAt;  // connect completed
  Clock::time_point matchedAt;    // its MATCHED line came
};

// The holder's whole state and its epoll loop.
struct HolderLoop {
  int epoll = -1;
  std::vector<Slot> slots;
  std::string input;
  // held counts completed connections only; a socket still connecting is in inFlight or
  // refillInFlight instead.
  std::int64_t held = 0, closedByServer = 0, greeted = 0, addressTurn = 0, reopened = 0;
  std::vector<double> closeMs;
  // The open command under way.
  int toStart = 0, inFlight = 0, port = 0, opened = 0, failed = 0, sources = 200;
  std::string payload;
  bool opening = false;
  // Refilling: each connection the server closes (or a replacement that
  // fails) is replaced, at most refillRate a second.
  int refillRate = 0, refillInFlight = 0;
  // Replacements owed but not yet started: raised by a loss or a failed replacement, lowered when
  // one is started.
  std::int64_t refillDue = 0;
  double refillTokens = 0;
  Clock::time_point refilledAt = Clock::now();

  void reply(const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = write(1, text.data() + done, text.size() - done);
      // A write that fails ends the process on the spot; the kernel then closes its sockets.
      if (n <= 0) _exit(0);
      done += static_cast<std::size_t>(n);
    }
  }

  Slot& slot(int fd) {
    // Growing may move the table, so a reference from an earlier call must not be used after a
    // call with a higher descriptor.
    if (static_cast<std::size_t>(fd) >= slots.size())
      slots.resize(static_cast<std::size_t>(fd) + 1);
    return slots[static_cast<std::size_t>(fd)];
  }

  void forget(int fd) {
    // The next socket may get the same number, so nothing of the old connection may stay in the
    // slot. Closing also takes the descriptor out of the epoll set.
    slot(fd) = Slot{};
    close(fd);
  }

  // Starts one connect; false when it failed at once.
  bool startConnect(bool refill) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    // Puts off the choice of a source port from bind to connect. The kernel then needs only the
    // full pair of addresses and ports to be unique, which lets far more connections share one
    // source address.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // Rotates through the source addresses, each of which brings its own range of ports: with
    // sources 3, turns 0, 1, 2 and 3 give offsets 0, 1, 2 and 0.
    source.sin_addr.s_addr =
        htonl(0x7f000002u + static_cast<std::uint32_t>(addressTurn++ % sources));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
         errno != EINPROGRESS)) {
      close(fd);
      return false;
    }
    Slot& s = slot(fd);
    s.used = true;
    s.connecting = true;
    s.refill = refill;
    s.startedAt = Clock::now();
    epoll_event ev{};
    // A non-blocking connect reports its end, good or bad, as an event on this registration;
    // connected() then finds out which it was.
    ev.events = EPOLLOUT;
    ev.data.fd = fd;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    ++(refill ? refillInFlight : inFlight);
    return true;
  }

  // A connect of ours that did not come to a connection.
  void connectFailed(bool refill) {
    // Only for connects already counted as in flight. When startConnect returns false it has not
    // raised the counter, so its callers do their own accounting.
    --(refill ? refillInFlight : inFlight);
    if (refill) {
      ++refillDue;
    } else {
      ++failed;
    }
  }

  // A held connection the server closed.
  void lost() {
    ++closedByServer;
    --held;
    if (refillRate > 0) ++refillDue;
  }

  // Starts the replacements the rate allows.
  void refillSome() {
    const Clock::time_point now = Clock::now();
    // A token bucket holding at most one second's worth: at a rate of 50, a pause of 100 ms adds 5
    // tokens, and a pause of a minute still leaves no more than 50. A rate of 0 empties it.
    refillTokens = std::min<double>(
        refillRate,
        refillTokens + refillRate * std::chrono::duration<double>(now - refilledAt).count());
    refilledAt = now;
    while (refillRate > 0 && refillDue > 0 && refillTokens >= 1 && refillInFlight < InFlight) {
      refillTokens -= 1;
      --refillDue;
      // The debt comes back but the token stays spent, so failing starts are retried at the
      // allowed rate and the loop still ends.
      if (!startConnect(true)) ++refillDue;
    }
  }

  void connected(int fd) {
    Slot& s = slot(fd);
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      // The refill flag has to be read before forget clears the slot.
      connectFailed(s.refill);
      forget(fd);
      return;
    }
    --(s.refill ? refillInFlight : inFlight);
    s.connecting = false;
    s.connectedAt = Clock::now();
    if (s.refill) {
      ++reopened;
    } else {
      ++opened;
    }
    ++held;
    if (!payload.empty()) {
      // Sent once without blocking, so a full socket buffer cannot stall the other connections.
      // Replacements send the payload of the latest open command too.
      [[maybe_unused]] const ssize_t n =
          send(fd, payload.data(), payload.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    epoll_event ev{};
    // Stops watching for writability, which an idle connection has nearly all the time and which
    // would wake the loop without pause.
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev);
  }

  void readable(int fd) {
    Slot& s = slot(fd);
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        s.received += static_cast<std::size_t>(n);
        if (!s.matched &&
            std::string_view(buf, static_cast<std::size_t>(n)).find(chess::MatchedWord) !=
                std::string_view::npos) {
          s.matched = true;
          s.matchedAt = Clock::now();
        }
        // Judged by the number of bytes, added up over however many reads they took, not by their
        // content.
        if (!s.greeted && s.received >= tools::Greeting().size()) {
          s.greeted = true;
          ++greeted;
        }
        continue;
      }
      // Epoll is level-triggered here, so data left behind by an interrupted call is reported
      // again.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      // The server closed it (end of stream or reset).
      closeMs.push_back(MsSince(s.matched ? s.matchedAt : s.connectedAt));
      lost();
      forget(fd);
      return;
    }
  }

  void timeOutConnects() {
    // A connect that never settles would keep inFlight above zero and hold back the answer to the
    // open command. Sweeps are a little over 200 ms apart, so a connect can outlive its limit by
    // about that much.
    for (std::size_t fd = 0; fd < slots.size(); ++fd) {
      Slot& s = slots[fd];
      if (s.used && s.connecting && MsSince(s.startedAt) > ConnectTimeoutMs) {
        connectFailed(s.refill);
        forget(static_cast<int>(fd));
      }
    }
  }

  void command(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "open") {
      std::string what;
      words >> toStart >> port >> what >> sources;
      sources = std::clamp(sources, 1, 200);
      if (what == "hello") {
        payload = std::string(chess::HelloWord) + "\n";
      } else {
        // A count of 64 gives 64 bytes; 0, a negative number or a word that is no number gives an
        // empty payload, and then nothing is sent.
        payload.assign(static_cast<std::size_t>(std::max(std::atoi(what.c_str()), 0)), 'x');
      }
      opened = failed = 0;
      // No reply here: run() answers when every connect has succeeded or failed.
      opening = true;
    } else if (verb == "refill") {
      words >> refillRate;
      if (refillRate <= 0) refillDue = 0;
      reply("refilling");
    } else if (verb == "stats") {
      // Holders::Stats reads these fields by position, so both must change together. The close
      // times are not cleared, so each answer repeats the full list.
      std::string text = "stats " + std::to_string(held) + " " + std::to_string(closedByServer) +
                         " " + std::to_string(greeted) + " " + std::to_string(reopened);
      char ms[32];
      for (const double t : closeMs) {
        std::snprintf(ms, sizeof ms, " %.1f", t);
        text += ms;
      }
      reply(text);
    } else if (verb == "close") {
      for (std::size_t fd = 0; fd < slots.size(); ++fd) {
        // Closing from this side bypasses lost(), so these connections do not count as closed by
        // the server.
        if (slots[fd].used) forget(static_cast<int>(fd));
      }
      held = 0;
      inFlight = refillInFlight = 0;
      refillRate = 0;
      refillDue = 0;
      reply("closed");
    } else {
      reply("error unknown command");
    }
  }

  int run() {
    tools::RaiseFileLimit();
    epoll = epoll_create1(EPOLL_CLOEXEC);
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    epoll_event in{};
    in.events = EPOLLIN;
    in.data.fd = 0;
    epoll_ctl(epoll, EPOLL_CTL_ADD, 0, &in);
    std::vector<epoll_event> events(1024);
    auto lastSweep = Clock::now();
    for (;;) {
      while (opening && toStart > 0 && inFlight < InFlight) {
        --toStart;
        if (!startConnect(false)) ++failed;
      }
      refillSome();
      // Also answers an open command for 0 connections, with "opened 0 0".
      if (opening && toStart == 0 && inFlight == 0) {
        opening = false;
        reply("opened " + std::to_string(opened) + " " + std::to_string(failed));
      }
      // While replacements are owed, short waits turn new tokens into connects promptly; otherwise
      // 100 ms is enough to keep the timeout sweep going.
      const int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()),
                               refillDue > 0 ? 2 : 100);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == 0) {
          char buf[4096];
          const ssize_t got = read(0, buf, sizeof buf);
          // End of input means the parent closed its side or is gone, and it is the normal way for
          // a holder to end.
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return 0;
          if (got > 0) input.append(buf, static_cast<std::size_t>(got));
          // One read may bring several commands or part of one; an unfinished tail stays in input
          // until its newline arrives.
          for (std::size_t nl; (nl = input.find('\n')) != std::string::npos;) {
            const std::string line = input.substr(0, nl);
            input.erase(0, nl + 1);
            command(line);
          }
          continue;
        }
        // An earlier event of the same batch, such as a close command, may already have forgotten
        // this descriptor.
        if (!slot(fd).used) continue;
        if (slot(fd).connecting) {
          connected(fd);
        } else {
          readable(fd);
        }
      }
      if (MsSince(lastSweep) > 200) {
        timeOutConnects();
        lastSweep = Clock::now();
      }
    }
  }
};

}  // namespace

int RunHolder() {
  HolderLoop loop;
  return loop.run();
}

Holders::Holders() {
  const rlim_t limit = tools::RaiseFileLimit();
  // Leaves 100 descriptors for other uses: a limit of 1024 gives 924 connections per holder, 20000
  // gives the cap of 10000, and 200 or less gives 100.
  perHolder_ = static_cast<int>(std::min<rlim_t>(10000, limit > 200 ? limit - 100 : 100));
}

Holders::~Holders() {
  for (Child& c : children_) {
    c.Process->CloseInput();  // the holder ends when its input does
    c.Process->Reap(std::chrono::seconds(5));
  }  // one that has not ended by then is killed, by its pid
}

bool Holders::spawn() {
  // Our own image (/proc/self/exe is read in the child, before it runs), even
  // if the file was rebuilt since we started.
  testkit::ChildOptions options;
  options.DieWithParent = true;
  options.InheritErrors = true;
  auto process = std::make_unique<testkit::Child>(
      std::vector<std::string>{"/proc/self/exe", "--holder"}, options);
  if (!process->Running()) return false;
  children_.push_back(Child{std::move(process)});
  return true;
}

void Holders::send(Child& c, const std::string& command) {
  c.Process->Write(command + "\n");
}

std::string Holders::readLine(Child& c, int waitMs) {
  return c.Process->ReadLine(std::chrono::milliseconds(waitMs));
}

std::string Holders::ask(Child& c, const std::string& command, int waitMs) {
  send(c, command);
  return readLine(c, waitMs);
}

HeldStats Holders::Open(int count, int port, int payloadBytes, int sources) {
  return open(count, port, std::to_string(payloadBytes), sources);
}

HeldStats Holders::OpenHello(int count, int port, int sources) {
  return open(count, port, "hello", sources);
}

void Holders::Refill(int perSecond) {
  // Integer division with a floor of 1: 100 a second over three holders is 33 each, while 2 over
  // five holders becomes 1 each. Zero or less sends 0, which stops refilling and drops the debt.
  const int each =
      children_.empty() ? perSecond : std::max(1, perSecond / static_cast<int>(children_.size()));
  for (Child& c : children_) ask(c, "refill " + std::to_string(perSecond > 0 ? each : 0), 10000);
}

HeldStats Holders::open(int count, int port, const std::string& payload, int sources) {
  HeldStats total;
  // 1. Hand out the connections, filling the holders we have first.
  std::vector<int> share;
  int left = count;
  for (std::size_t i = 0; left > 0; ++i) {
    if (i == children_.size() && !spawn()) break;
    // With room for 10000 each and no holders yet, 25000 connections become 10000, 10000 and 5000.
    // A full holder gets a share of 0 and is passed over.
    const int n = std::min(left, perHolder_ - children_[i].Assigned);
    share.resize(children_.size(), 0);
    share[i] = n;
    left -= n;
  }
  // Nonzero only when a new holder could not be started; what it would have taken counts as
  // failed.
  total.Failed += left;
  // 2. Every holder connects at once; then collect the answers.
  for (std::size_t i = 0; i < share.size(); ++i) {
    if (share[i] > 0) {
      send(children_[i], "open " + std::to_string(share[i]) + " " + std::to_string(port) + " " +
                             payload + " " + std::to_string(sources));
    }
  }
  for (std::size_t i = 0; i < share.size(); ++i) {
    if (share[i] <= 0) continue;
    // Raised by the whole share, failed connects included, and given back only by CloseAll.
    children_[i].Assigned += share[i];
    // The wait grows with the share: 1000 connections allow 70 seconds.
    const std::string answer = readLine(children_[i], 60000 + share[i] * 10);
    long long opened = 0, failed = 0;
    // An answer that does not parse counts the whole share as failed.
    if (std::sscanf(answer.c_str(), "opened %lld %lld", &opened, &failed) != 2) failed = share[i];
    total.Opened += opened;
    total.Failed += failed;
  }
  return total;
}

HeldStats Holders::Stats() {
  HeldStats total;
  for (Child& c : children_) {
    std::istringstream words(ask(c, "stats", 10000));
    std::string verb;
    std::int64_t held = 0, closed = 0, greeted = 0, reopened = 0;
    // If the answer is empty, the figures stay 0 and this holder adds nothing to the totals.
    words >> verb >> held >> closed >> greeted >> reopened;
    total.Reopened += reopened;
    total.Held += held;
    total.ClosedByServer += closed;
    total.Greeted += greeted;
    for (double ms; words >> ms;) total.CloseMs.push_back(ms);
  }
  // Each holder lists its times in order of closing; tools::Percentile needs the merged list
  // sorted.
  std::sort(total.CloseMs.begin(), total.CloseMs.end());
  return total;
}

void Holders::CloseAll() {
  for (Child& c : children_) {
    ask(c, "close", 30000);
    // The holders keep running, so the next open fills them again before starting new ones.
    c.Assigned = 0;
  }
}

}  // namespace chess::hostile
