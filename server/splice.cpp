// The relay's copier thread: its epoll loop, and each pair's two lanes (near to
// far, far to near) moved by splice through a borrowed pipe or by recv/send.
#include "server/splice.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace chess {

namespace {

using Clock = std::chrono::steady_clock;

// Registered once: each side is watched for both directions, edge-triggered,
// and the copier remembers what each edge said until a call finds otherwise.
constexpr std::uint32_t SideEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
// What one splice or recv takes at most: a pipe's default capacity.
constexpr std::size_t Chunk = 64 * 1024;
// After a pass that had news the thread pauses this long before it looks
// again, instead of waiting in the epoll set at once. What arrives meanwhile
// is collected by the next look without a wake-up, and its sender finds no
// waiter to wake: on a busy node, waking this thread for each line cost the
// sender more than the copy itself (a room thread writing a Board block to a
// relayed player spent a third more a move; 1 ms measured better than 250 us
// and no worse than 2 ms). A quiet pair's bytes still wake the thread at
// once, and a line waits at most the pause.
constexpr auto Pause = std::chrono::milliseconds(1);

struct Pipe {
  int Read = -1;
  int Write = -1;
};

void closePipe(Pipe& p) {
  if (p.Read >= 0) ::close(p.Read);
  if (p.Write >= 0) ::close(p.Write);
  p = Pipe{};
}

// One direction of a pair. Its bytes in flight are either in `pipe` (`inPipe`
// of them) or in `held` from `heldAt` on, never both.
struct Lane {
  std::optional<Pipe> pipe;
  std::size_t inPipe = 0;
  std::string held;
  std::size_t heldAt = 0;
  bool srcEnded = false;  // end of stream, or a failed read
  bool failed = false;    // the destination takes no more bytes
  bool burst = false;     // CopyWay::Lines: a read filled the buffer, splice until drained
  bool passedOn = false;  // the end has been passed on

  bool pending() const { return inPipe > 0 || heldAt < held.size(); }
  bool finished() const { return failed || (srcEnded && !pending()); }
};

struct Pair {
  std::array<int, 2> fd{-1, -1};  // 0 near (the player), 1 far (the room's node)
  std::array<bool, 2> readable{false, false};
  std::array<bool, 2> writable{true, true};
  std::array<bool, 2> hungUp{false, false};  // the peer's end has come
  std::array<Lane, 2> lane;  // 0 near to far, 1 far to near
  bool useSplice = true;
  bool linesFirst = false;  // CopyWay::Lines
  bool ended = false;
  Clock::time_point flushBy = Clock::time_point::max();
  std::function<void()> done;
};

std::uint64_t sideTag(Pair* p, int side) {
  return reinterpret_cast<std::uintptr_t>(p) | static_cast<std::uintptr_t>(side);
}

bool wouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

// After a call that moved nothing: nothing lost yet, to be tried again now
// (interrupted) or at the socket's next edge (it would block, and `ready` is
// cleared); nothing when the failure is final.
enum class Step { Moved, Again, End };
std::optional<Step> notYet(ssize_t n, int err, bool& ready) {
  if (n >= 0) return std::nullopt;
  if (err == EINTR) return Step::Moved;
  if (!wouldBlock(err)) return std::nullopt;
  ready = false;
  return Step::Again;
}

}  // namespace

struct RelayCopier::Worker {
  struct Arrival {
    int Near = -1;
    int Far = -1;
    std::string ToNear;
    std::function<void()> Done;
  };

  CopyWay way = CopyWay::Splice;
  std::atomic<std::uint64_t>* spliced = nullptr;
  std::atomic<std::uint64_t>* copied = nullptr;
  int epoll = -1;
  int wake = -1;  // an eventfd: new pairs, or the stop
  std::mutex inboxMutex;
  std::vector<Arrival> inbox;  // guarded by inboxMutex
  bool stopping = false;       // guarded by inboxMutex
  std::thread thread;

  // The thread's own.
  std::unordered_map<Pair*, std::unique_ptr<Pair>> pairs;
  std::vector<Pipe> spare;                     // empty pipes to lend
  std::vector<Pair*> ended;                    // destroyed at the end of a pass
  std::vector<Pair*> draining;                 // far ended, the rest due by flushBy
  std::array<char, Chunk> buffer{};            // recv/send's, for one call at a time

  void run();
  bool takeInbox();
  void adopt(Arrival a);
  void advance(Pair& p);
  void pump(Pair& p, int from);
  void finish(Pair& p);
  int timeoutMs(Clock::time_point now) const;

  // The two halves of a move: into the lane (from a socket) and out of it.
  Step fill(Pair& p, int from);
  Step flush(Pair& p, int from);
  std::optional<Pipe> borrowPipe();
  void givePipe(Lane& lane);
};

RelayCopier::RelayCopier(CopyWay way) : worker_(std::make_unique<Worker>()) {
  Worker& w = *worker_;
  w.way = way;
  w.spliced = &spliced_;
  w.copied = &copied_;
  w.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  w.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(w.epoll, EPOLL_CTL_ADD, w.wake, &ev);
  w.thread = std::thread([&w] { w.run(); });
  pthread_setname_np(w.thread.native_handle(), "chess-relay");
}

RelayCopier::~RelayCopier() {
  Worker& w = *worker_;
  {
    std::lock_guard lock(w.inboxMutex);
    w.stopping = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(w.wake, &one, sizeof one);
  w.thread.join();
  ::close(w.epoll);
  ::close(w.wake);
}

void RelayCopier::Copy(int nearFd, int farFd, std::string toNear, std::function<void()> done) {
  Worker& w = *worker_;
  bool first = false;
  {
    std::lock_guard lock(w.inboxMutex);
    if (w.stopping) {
      ::close(nearFd);
      ::close(farFd);
      return;
    }
    first = w.inbox.empty();
    w.inbox.push_back({nearFd, farFd, std::move(toNear), std::move(done)});
  }
  if (first) {
    const std::uint64_t one = 1;
    (void)!::write(w.wake, &one, sizeof one);
  }
}

void RelayCopier::Worker::run() {
  std::array<epoll_event, 256> events;
  for (;;) {
    const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()),
                               timeoutMs(Clock::now()));
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == 0) {
        stop = takeInbox() || stop;
        continue;
      }
      auto* p = reinterpret_cast<Pair*>(tag & ~std::uint64_t{1});
      if (p->ended) continue;
      const int side = static_cast<int>(tag & 1);
      const std::uint32_t e = events[i].events;
      if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) p->readable[side] = true;
      if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) p->hungUp[side] = true;
      if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) p->writable[side] = true;
      advance(*p);
    }
    // A player who takes nothing of the room's last bytes is let go.
    const Clock::time_point now = Clock::now();
    if (!draining.empty()) {
      for (Pair* p : draining) {
        if (!p->ended && p->flushBy <= now) finish(*p);
      }
      std::erase_if(draining, [](const Pair* p) { return p->ended; });
    }
    for (Pair* p : ended) pairs.erase(p);
    ended.clear();
    if (stop) break;
    if (n > 0 && !pairs.empty()) std::this_thread::sleep_for(Pause);
  }
  // The server stops: pairs still copying are closed without a word.
  for (auto& [raw, owned] : pairs) {
    for (Lane& lane : raw->lane) {
      if (lane.pipe) closePipe(*lane.pipe);
    }
    for (int fd : raw->fd) ::close(fd);
  }
  pairs.clear();
  for (Pipe& p : spare) closePipe(p);
  std::lock_guard lock(inboxMutex);
  for (Arrival& a : inbox) {
    ::close(a.Near);
    ::close(a.Far);
  }
  inbox.clear();
}

int RelayCopier::Worker::timeoutMs(Clock::time_point now) const {
  Clock::time_point first = Clock::time_point::max();
  for (const Pair* p : draining) first = std::min(first, p->flushBy);
  if (first == Clock::time_point::max()) return -1;
  if (first <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(first - now).count());
}

bool RelayCopier::Worker::takeInbox() {
  std::uint64_t count = 0;
  (void)!::read(wake, &count, sizeof count);
  std::vector<Arrival> batch;
  {
    std::lock_guard lock(inboxMutex);
    if (stopping) return true;
    batch.swap(inbox);
  }
  for (Arrival& a : batch) adopt(std::move(a));
  return false;
}

void RelayCopier::Worker::adopt(Arrival a) {
  auto owned = std::make_unique<Pair>();
  Pair* p = owned.get();
  pairs.emplace(p, std::move(owned));
  p->fd = {a.Near, a.Far};
  p->useSplice = way != CopyWay::ReadWrite;
  p->linesFirst = way == CopyWay::Lines;
  p->lane[1].held = std::move(a.ToNear);
  p->done = std::move(a.Done);
  for (int side = 0; side < 2; ++side) {
    const int flags = ::fcntl(p->fd[side], F_GETFL);
    if (flags >= 0) ::fcntl(p->fd[side], F_SETFL, flags | O_NONBLOCK);
    epoll_event ev{};
    ev.events = SideEvents;
    ev.data.u64 = sideTag(p, side);
    // A socket that cannot be watched cannot be relayed: the pair ends.
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, p->fd[side], &ev) != 0) {
      finish(*p);
      return;
    }
  }
  // Both may hold bytes already: the edges registering reported are still to
  // come, and the first bytes for the player are written now.
  p->readable = {true, true};
  advance(*p);
}

void RelayCopier::Worker::advance(Pair& p) {
  pump(p, 0);
  pump(p, 1);
  // The player's end (or a far node that takes no more) is passed on; what
  // the room still sends goes on reaching the player.
  Lane& up = p.lane[0];
  if (up.finished() && !up.passedOn) {
    up.passedOn = true;
    ::shutdown(p.fd[1], SHUT_WR);
    ::shutdown(p.fd[0], SHUT_RD);
    if (up.pipe) closePipe(*up.pipe);
    up.pipe.reset();
  }
  Lane& down = p.lane[1];
  if (down.finished()) {
    finish(p);
  } else if (down.srcEnded && p.flushBy == Clock::time_point::max()) {
    p.flushBy = Clock::now() + FlushLimit;
    draining.push_back(&p);
  }
}

void RelayCopier::Worker::pump(Pair& p, int from) {
  Lane& lane = p.lane[from];
  const int to = 1 - from;
  for (;;) {
    if (lane.failed) return;
    if (lane.pending()) {
      if (!p.writable[to]) return;
      if (flush(p, from) != Step::Moved) return;
      continue;
    }
    if (lane.srcEnded || !p.readable[from]) return;
    if (fill(p, from) != Step::Moved) return;
  }
}

Step RelayCopier::Worker::fill(Pair& p, int from) {
  Lane& lane = p.lane[from];
  const int src = p.fd[from];
  if (p.useSplice && (!p.linesFirst || lane.burst)) {
    if (!lane.pipe) lane.pipe = borrowPipe();
    if (lane.pipe) {
      const ssize_t n = ::splice(src, nullptr, lane.pipe->Write, nullptr, Chunk,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        lane.inPipe = static_cast<std::size_t>(n);
        return Step::Moved;
      }
      const int err = errno;
      givePipe(lane);
      // Edge-triggered: a splice stops short when the pipe's slots are full,
      // so only "nothing more" proves the socket drained.
      if (const std::optional<Step> later = notYet(n, err, p.readable[from])) {
        // The burst is over: the next bytes are read as lines again.
        if (*later == Step::Again) lane.burst = false;
        return *later;
      }
      if (n < 0 && (err == EINVAL || err == ENOSYS)) {
        // Not a descriptor the kernel splices: this pair copies instead.
        p.useSplice = false;
      } else {
        lane.srcEnded = true;
        return Step::End;
      }
    }
  }
  const ssize_t n = ::recv(src, buffer.data(), buffer.size(), 0);
  if (n > 0) {
    // A recv that returns less than it could take has drained the socket
    // (the next bytes raise a new edge), which spares the call that would say
    // so; but an end that came with the bytes raises no edge of its own.
    if (static_cast<std::size_t>(n) < buffer.size() && !p.hungUp[from]) {
      p.readable[from] = false;
    }
    // A full buffer is a burst, for splice to carry on without the copy.
    if (static_cast<std::size_t>(n) == buffer.size() && p.linesFirst) lane.burst = true;
    lane.held.assign(buffer.data(), static_cast<std::size_t>(n));
    lane.heldAt = 0;
    return Step::Moved;
  }
  if (const std::optional<Step> later = notYet(n, errno, p.readable[from])) return *later;
  lane.srcEnded = true;
  return Step::End;
}

Step RelayCopier::Worker::flush(Pair& p, int from) {
  Lane& lane = p.lane[from];
  const int to = 1 - from;
  const int dst = p.fd[to];
  ssize_t n = 0;
  if (lane.inPipe > 0) {
    n = ::splice(lane.pipe->Read, nullptr, dst, nullptr, lane.inPipe,
                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      lane.inPipe -= static_cast<std::size_t>(n);
      spliced->fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      if (lane.inPipe == 0) givePipe(lane);
      return Step::Moved;
    }
  } else {
    n = ::send(dst, lane.held.data() + lane.heldAt, lane.held.size() - lane.heldAt, MSG_NOSIGNAL);
    if (n > 0) {
      lane.heldAt += static_cast<std::size_t>(n);
      copied->fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      if (lane.heldAt == lane.held.size()) {
        lane.held.clear();
        lane.heldAt = 0;
      }
      return Step::Moved;
    }
  }
  if (const std::optional<Step> later = notYet(n, errno, p.writable[to])) return *later;
  // The destination has gone: its bytes in flight are dropped.
  lane.failed = true;
  if (lane.pipe) closePipe(*lane.pipe);
  lane.pipe.reset();
  lane.inPipe = 0;
  lane.held.clear();
  lane.heldAt = 0;
  return Step::End;
}

std::optional<Pipe> RelayCopier::Worker::borrowPipe() {
  if (!spare.empty()) {
    Pipe p = spare.back();
    spare.pop_back();
    return p;
  }
  int fds[2];
  // No pipe to be had (out of descriptors): the caller copies instead.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{fds[0], fds[1]};
}

void RelayCopier::Worker::givePipe(Lane& lane) {
  // Only an empty pipe goes back: another pair must never see these bytes.
  if (!lane.pipe) return;
  if (lane.inPipe == 0 && spare.size() < 8) {
    spare.push_back(*lane.pipe);
  } else {
    closePipe(*lane.pipe);
  }
  lane.pipe.reset();
}

void RelayCopier::Worker::finish(Pair& p) {
  if (p.ended) return;
  p.ended = true;
  for (Lane& lane : p.lane) {
    if (lane.pipe) closePipe(*lane.pipe);
    lane.pipe.reset();
  }
  // Closing removes both from the epoll set.
  ::shutdown(p.fd[0], SHUT_WR);
  for (int fd : p.fd) {
    if (fd >= 0) ::close(fd);
  }
  p.fd = {-1, -1};
  ended.push_back(&p);
  if (p.done) p.done();
}

}  // namespace chess
