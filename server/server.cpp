// The server's lifecycle: listening, the accept loop, the thread pool and the
// operator console.
#include "server/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "server/async.h"
#include "server/console.h"
#include "server/listen.h"
#include "server/room.h"
#include "server/fleet_link.h"

namespace chess {

namespace {

// What one connection's unsent bytes may hold of the kernel's memory (the
// kernel doubles the figure for its bookkeeping). A game has a few hundred
// bytes in flight; this is for a player who stops reading.
constexpr int SendBufferBytes = 32 * 1024;

// At the descriptor limit with no spare descriptor left, how many connections
// that have not said HELLO are closed at once to make room.
constexpr int EvictAtOnce = 64;

// Console text waiting to be written; beyond it, lines are dropped and counted.
constexpr std::size_t ConsoleBufferBytes = 256 * 1024;

// One thread per core the process may run on (so `taskset -c 0,1` gives two),
// and at least two, so a room busy writing never starves the rest.
int poolSize(int requested) {
  if (requested > 0) return requested;
  int cores = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(cores, 2);
}

// Many connections at once need many descriptors: take all the system allows.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Accept failures that say "not now" rather than "never": out of descriptors
// or memory, or a connection that went away while queued.
bool isTransientAcceptError(const asio::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return ec.category() == asio::error::get_system_category();
    default:
      return false;
  }
}

}  // namespace

Server::~Server() {
  tearDown();
}

std::unique_ptr<Server> NewServer() {
  return std::make_unique<Server>();
}

void Server::print(std::string_view line) {
  console_->post(line);
}

bool Server::FlushConsole(std::chrono::milliseconds limit) {
  return console_ == nullptr || console_->flush(limit);
}

void Server::printWaiting(std::string_view line) {
  console_->postWaiting(line);
}

std::optional<Error> Server::Start(const std::string& addr) {
  // A write to a peer that has gone must never end the process.
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  const int threads = poolSize(Threads);
  context_ = std::make_unique<asio::io_context>(threads);
  acceptContext_ = std::make_unique<asio::io_context>(1);

  // 1. Listen; nothing is printed and nothing runs when that fails.
  asio::ip::tcp::acceptor listener(acceptContext_->get_executor());
  if (std::optional<Error> err = openListener(listener, addr)) {
    acceptContext_.reset();
    context_.reset();
    return Error{"failed to listen on " + addr + ": " + err->Message};
  }
  asio::error_code ec;
  boundPort_ = listener.local_endpoint(ec).port();
  // Accepted connections inherit the send buffer: a player who stops reading
  // can pin only this much of the kernel's memory per connection (far more
  // than a game ever has in flight). Non-blocking, because turnAwayOne accepts
  // by hand.
  listener.set_option(asio::socket_base::send_buffer_size(SendBufferBytes), ec);
  listener.non_blocking(true, ec);
  Listener.emplace(std::move(listener));
  // The health listener of a fleet node; it fails the start as the main one does.
  if (!HealthAddress.empty()) {
    asio::ip::tcp::acceptor health(acceptContext_->get_executor());
    if (std::optional<Error> err = openListener(health, HealthAddress)) {
      Listener.reset();
      acceptContext_.reset();
      context_.reset();
      return Error{"failed to listen on " + HealthAddress + ": " + err->Message};
    }
    healthPort_ = health.local_endpoint(ec).port();
    healthListener_.emplace(std::move(health));
  }
  // The shared lobby's relay listener fails the start the same way; Redis
  // itself may be down at start (the lobby thread says so and keeps trying).
  if (usesLobby()) {
    if (std::optional<Error> err = openLobby()) {
      Listener.reset();
      healthListener_.reset();
      acceptContext_.reset();
      context_.reset();
      return err;
    }
  }
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  // 2. The termination signals end the server as quit does: every thread of
  // the server keeps them blocked, and the console reads them from a
  // descriptor beside its input.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, signal);
  sigset_t previousMask;
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previousMask);
  const int signalFd = ::signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);

  // 3. The console's writer, then the banner, with the address as typed.
  if (ConsoleOutput) {
    console_ = std::make_unique<ConsoleWriter>(ConsoleOutput, false, ConsoleBufferBytes);
  } else {
    console_ = std::make_unique<ConsoleWriter>(
        [](std::string_view text) { writeFully(STDOUT_FILENO, text); }, true, ConsoleBufferBytes);
  }
  printWaiting("=== CHESS SERVER ===\n");
  printWaiting("Listening on " + addr + "\n");
  if (!Node.empty()) printWaiting("Node " + Node + "\n");
  if (!HealthAddress.empty()) printWaiting("Health on " + HealthAddress + "\n");
  if (ProxyProtocol) printWaiting("Expecting a PROXY protocol header on every connection\n");
  if (usesLobby()) printWaiting("Shared lobby " + Lobby + ", relay on " + relayShown_ + "\n");
  if (MaxPerSource > 0) {
    printWaiting("At most " + std::to_string(MaxPerSource) +
                 " connections at once from one address\n");
  }
  if (AbandonAfter.count() > 0) {
    const auto ms = AbandonAfter.count();
    printWaiting("The side to move abandons the game after " +
                 (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
                 " without a line\n");
  }
  printWaiting("Type 'status' to show active games, 'quit' to exit.\n\n");
  roomThreads_ = std::make_unique<RoomThreads>(
      threads, WriteStallTimeout,
      RoomThreads::Hooks{[this](const std::string& id) {
                           std::lock_guard lock(RoomMutex);
                           Rooms.erase(id);
                         },
                         [this](std::string_view lines) { print(lines); }},
      AbandonAfter);

  // 4. The accept loop on a thread of its own, and the pool that runs every
  // other task. The reactor keeps a record of every connection ever open at
  // once for reuse, made by the thread that accepts; kept apart from the
  // memory of lobbies and rooms, it leaves that memory in whole pages the
  // system can take back once a burst of connections is over.
  asio::co_spawn(*acceptContext_, acceptLoop(), failLoudly);
  asio::co_spawn(*acceptContext_, returnFreeMemory(), failLoudly);
  if (healthListener_) asio::co_spawn(*acceptContext_, healthLoop(), failLoudly);
  if (relayListener_) asio::co_spawn(*acceptContext_, relayAcceptLoop(), failLoudly);
  if (MaxPerSource > 0) asio::co_spawn(*acceptContext_, reportSourceCaps(), failLoudly);
  startPairing();
  std::thread acceptThread([this] { acceptContext_->run(); });
  // The pool's threads must not run out of work before the first connection.
  auto poolWork = asio::make_work_guard(*context_);
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) pool.emplace_back([this] { context_->run(); });

  // 5. The console, until quit, a signal, or the end of input.
  runConsole(signalFd);

  // 6. Nothing of the server may outlive Start: stop the pool, then drop every
  // task (their sockets close, so the peers see the end of their streams), and
  // write what the console still holds.
  acceptContext_->stop();
  acceptThread.join();
  stopLobby();
  poolWork.reset();
  context_->stop();
  for (std::thread& t : pool) t.join();
  roomThreads_.reset();
  tearDown();
  console_->flush(std::chrono::seconds(1));
  if (signalFd >= 0) {
    // A signal that came after the shutdown must not strike once unblocked.
    signalfd_siginfo info;
    while (::read(signalFd, &info, sizeof info) > 0) {
    }
    ::close(signalFd);
  }
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  return std::nullopt;
}

void Server::tearDown() {
  // Sockets must go before the io_context that serves them; the coroutines the
  // io_context still holds are destroyed with it.
  {
    std::lock_guard lock(RoomMutex);
    Listener.reset();
    healthListener_.reset();
    Rooms.clear();
    relayListener_.reset();
  }
  held_.clear();
  pairing_.reset();
  fleet_.reset();
  pairingStrand_.reset();  // a strand must go before its io_context
  acceptContext_.reset();
  context_.reset();
  if (spareFd_ >= 0) {
    ::close(spareFd_);
    spareFd_ = -1;
  }
}

Server::Room Server::makeRoom() {
  // 1. A descriptor must come free: one already on its way, or the oldest
  // connection that has not said HELLO is shut down for it (a connection that
  // said HELLO is a player, and is never closed to make room).
  // Without the spare (a newcomer took it a moment ago), more newcomers are
  // most likely queued behind this one, and an attacker who refills the table
  // keeps them coming: several go at once, so that the accepts that follow
  // need not each wait for one lobby to close its connection.
  if (evicting_.load() == 0) {
    const int evicted = evictOldestSilent(spareFd_ >= 0 ? 1 : EvictAtOnce);
    if (evicted == 0) return Room::None;
    // The operator hears of it, at most once a minute: the server is at its
    // limit, and someone may be holding it there.
    evictedUnreported_ += evicted;
    const auto now = std::chrono::steady_clock::now();
    if (evictedReported_ == std::chrono::steady_clock::time_point{} ||
        now - evictedReported_ >= std::chrono::minutes(1)) {
      print("[!] at the open-file limit: " + std::to_string(evictedUnreported_) +
            " connections that had not said HELLO closed to make room (said at most once a "
            "minute)\n");
      evictedUnreported_ = 0;
      evictedReported_ = now;
    }
  }
  // 2. With the spare, the newcomer is taken in now; the evicted connection's
  // descriptor, once its lobby has closed it, makes up for the spare.
  if (spareFd_ < 0) return Room::Coming;
  ::close(spareFd_);
  spareFd_ = -1;
  // The peer's address straight into the endpoint: TCP addresses of either
  // family fit its storage.
  asio::ip::tcp::endpoint peer;
  socklen_t length = static_cast<socklen_t>(peer.capacity());
  const int fd = ::accept4(Listener->native_handle(), peer.data(), &length, SOCK_CLOEXEC);
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // most likely not yet
  if (fd < 0) return Room::Coming;
  if (length <= peer.capacity()) peer.resize(length);
  asio::error_code ec;
  asio::ip::tcp::socket conn(*context_);
  conn.assign(peer.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Room::Coming;
  }
  handOver(std::move(conn), peer);
  return Room::Taken;
}

bool Server::turnAwayOne() {
  if (spareFd_ < 0) return false;
  ::close(spareFd_);
  const int conn = ::accept4(Listener->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (conn >= 0) ::close(conn);
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return conn >= 0 && spareFd_ >= 0;
}

asio::awaitable<void> Server::returnFreeMemory() {
  // Thousands of connections that come and go (an attack, a burst of players)
  // leave their buffers free inside the allocator's arenas, where they stay
  // counted in the process's memory. Give whole free pages back to the system
  // once enough has piled up since the last time.
  constexpr std::size_t Enough = 128 << 10;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  std::size_t freeAfterLastTrim = 0;
  for (;;) {
    tick.expires_after(std::chrono::seconds(2));
    auto [ec] = co_await tick.async_wait(asTuple);
    if (ec) co_return;
    const std::size_t free = mallinfo2().fordblks;
    if (free < freeAfterLastTrim + Enough) {
      freeAfterLastTrim = std::min(freeAfterLastTrim, free);
      continue;
    }
    malloc_trim(0);
    freeAfterLastTrim = mallinfo2().fordblks;
  }
}

void Server::handOver(asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer) {
  // Little is allocated here (the list, one block for a whole burst), so that
  // this thread's memory holds the reactor's records packed together (see
  // Start); one task on the pool starts the lobbies of all that wait.
  bool first = false;
  {
    std::lock_guard lock(acceptedMutex_);
    first = accepted_.empty();
    accepted_.push_back({std::move(conn), peer});
  }
  if (first) asio::post(*context_, [this] { startLobbies(); });
}

void Server::startLobbies() {
  std::vector<Accepted> batch;
  {
    std::lock_guard lock(acceptedMutex_);
    batch.swap(accepted_);
  }
  // Each lobby on a strand of its own, so that the Hello deadline's timer and
  // the lobby's reads never run at once.
  for (Accepted& a : batch) {
    asio::co_spawn(asio::make_strand(*context_), handleClient(std::move(a.Conn), a.Peer),
                   failLoudly);
  }
}

asio::awaitable<void> Server::acceptLoop() {
  using namespace std::chrono_literals;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto delay = 5ms;
  for (;;) {
    asio::ip::tcp::endpoint peer;
    // The connection belongs to the pool's reactor from the start; its lobby
    // is made on a pool thread.
    auto [ec, conn] = co_await Listener->async_accept(*context_, peer, asTuple);
    if (!ec) {
      delay = 5ms;
      handOver(std::move(conn), peer);
      // The spare went to a newcomer at the limit: take it back once a
      // descriptor is free again.
      if (spareFd_ < 0) spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      continue;
    }
    // A burst of connections can exhaust descriptors for a moment; that must
    // not end the accepting for the rest of the run. Closing the listener
    // (quit) and any other failure do end it, silently.
    if (!isTransientAcceptError(ec) || !Listener->is_open()) co_return;
    // Out of descriptors: the connection that has waited longest without its
    // Hello line makes room for the newcomer (a server facing the internet
    // would otherwise be held full by connections that never speak, reopened
    // as fast as the Hello deadline closes them). With none, a newcomer is
    // better off closed at once than left hanging in the backlog, and the
    // next accept tries again at once, so service resumes the moment
    // descriptors are free.
    if (ec.value() == EMFILE || ec.value() == ENFILE) {
      const Room room = makeRoom();
      if (room == Room::Taken) continue;
      if (room == Room::Coming) {
        pause.expires_after(1ms);
        co_await pause.async_wait(asTuple);
        continue;
      }
      if (turnAwayOne()) continue;
    }
    pause.expires_after(delay);
    co_await pause.async_wait(asTuple);
    delay = std::min<std::chrono::milliseconds>(delay * 2, 1s);
  }
}

void Server::runConsole(int stopFd) {
  ConsoleReader input(ConsoleInput, stopFd);
  while (std::optional<std::string> line = input.readLine()) {
    const std::string_view command = TrimSpace(*line);
    if (command.empty()) continue;
    if (command == "q" || command == "quit") {
      shutDown();
      return;
    }
    if (command == "status") {
      printStatus();
      continue;
    }
    if (command == "drain" && isFleetNode()) {
      drain();
      continue;
    }
    print("Unknown: " + std::string(command) + " (try 'status' or 'quit')\n");
  }
  // A termination signal: as quit. End of input: return at once; Start stops
  // what still runs.
  if (input.stopRequested()) shutDown();
}

void Server::closeListener() {
  // The listener belongs to the accept loop's thread; close it there, so the
  // pending accept fails and the loop ends.
  std::promise<void> closed;
  asio::post(*acceptContext_, [this, &closed] {
    asio::error_code ignored;
    Listener->close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

void Server::shutDown() {
  closeListener();
  printWaiting("Server shutting down.\n");
}

void Server::printStatus() {
  // A snapshot under the lock, printed after it: a slow console must not hold
  // up the lobby for as long as ten thousand lines take to write.
  std::vector<std::string> lines;
  {
    std::lock_guard lock(RoomMutex);
    lines.reserve(Rooms.size() + 1);
    lines.push_back("Active games: " + std::to_string(Rooms.size()) +
                    " | Waiting: " + std::to_string(Waiting) + "\n");
    for (const auto& [id, room] : Rooms) {
      lines.push_back("  " + room->White->ID + " vs " + room->Black->ID + " (move " +
                      std::to_string(room->MoveNum.load(std::memory_order_relaxed)) + ")\n");
    }
  }
  for (const std::string& line : lines) printWaiting(line);
}

}  // namespace chess
