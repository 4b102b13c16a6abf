// The server's lifecycle: its parts made and started in order, the console's
// commands, and the ordered shutdown.
#include "server/server.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <thread>

#include "server/acceptor.h"
#include "server/async.h"
#include "server/console.h"
#include "server/fleet_link.h"
#include "server/listen.h"
#include "server/records.h"
#include "server/room.h"

namespace chess {

namespace {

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

}  // namespace

Server::Server(const ServerOptions& options, ServerTestHooks hooks)
    : options_(options), hooks_(std::move(hooks)) {}

Server::~Server() {
  tearDown();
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

std::optional<Error> Server::Run() {
  const std::string& addr = options_.Address;
  // A write to a peer that has gone must never end the process.
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  const int threads = poolSize(options_.Threads);
  context_ = std::make_unique<asio::io_context>(threads);

  // 1. Listen; nothing is printed and nothing runs when that fails.
  acceptor_ = std::make_unique<Acceptor>(
      options_, *context_,
      Acceptor::Hooks{
          // Each lobby on a strand of its own, so that the Hello deadline's
          // timer and the lobby's reads never run at once.
          [this](asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer) {
            asio::co_spawn(asio::make_strand(*context_), handleClient(std::move(conn), peer),
                           failLoudly);
          },
          [this](asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer, PendingRelay pending) {
            asio::co_spawn(asio::make_strand(*context_),
                           fleet_->RelayIn(std::move(conn), peer, std::move(pending)), failLoudly);
          },
          [this] { return healthState(); }, [this] { return MetricsText(); },
          [this](Refusal why, int count) {
            metrics_.Refusals[static_cast<std::size_t>(why)].fetch_add(
                static_cast<std::uint64_t>(count), std::memory_order_relaxed);
          },
          [this](std::string_view line) { print(line); }});
  std::optional<Error> err = acceptor_->Open();
  // The shared lobby's relay listener fails the start the same way; Redis
  // itself may be down at start (the lobby thread says so and keeps trying).
  if (!err && usesLobby()) err = openLobby();
  // The directory of the game records must take a file now, not when the
  // first game ends.
  if (!err && !options_.Record.empty()) {
    Expected<std::unique_ptr<Recorder>> recorder = Recorder::Open(
        options_.Record, options_.Node, [this](std::string_view line) { print(line); });
    if (recorder.ok()) {
      recorder_ = std::move(recorder.Value);
    } else {
      err = recorder.Err;
    }
  }
  if (err) {
    tearDown();
    return err;
  }
  boundPort_ = acceptor_->BoundPort();
  healthPort_ = acceptor_->HealthPort();

  // 2. The termination signals end the server as quit does: every thread of
  // the server keeps them blocked, and the console reads them from a
  // descriptor beside its input.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, signal);
  sigset_t previousMask;
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previousMask);
  const int signalFd = ::signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);

  // 3. The console's writer, then the banner.
  if (hooks_.ConsoleOutput) {
    console_ = std::make_unique<ConsoleWriter>(hooks_.ConsoleOutput, false, ConsoleBufferBytes);
  } else {
    console_ = std::make_unique<ConsoleWriter>(
        [](std::string_view text) { writeFully(STDOUT_FILENO, text); }, true, ConsoleBufferBytes);
  }
  printWaiting("=== CHESS SERVER ===\n");
  // As typed, unless asked to show the port the system chose for port 0.
  auto shown = [this](const std::string& typed, std::uint16_t bound) {
    return options_.ShowPort ? withBoundPort(typed, bound) : typed;
  };
  printWaiting("Listening on " + shown(addr, boundPort_) + "\n");
  if (!options_.Node.empty()) printWaiting("Node " + options_.Node + "\n");
  if (!options_.HealthAddress.empty()) {
    printWaiting("Health on " + shown(options_.HealthAddress, healthPort_) + "\n");
  }
  if (options_.ProxyProtocol) {
    printWaiting("Expecting a PROXY protocol header on every connection\n");
  }
  if (usesLobby()) {
    printWaiting("Shared lobby " + options_.Lobby + ", relay on " + relayShown_ + "\n");
  }
  if (options_.MaxPerSource > 0) {
    printWaiting("At most " + std::to_string(options_.MaxPerSource) +
                 " connections at once from one address\n");
  }
  if (options_.AbandonAfter.count() > 0) {
    const auto ms = options_.AbandonAfter.count();
    printWaiting("The side to move abandons the game after " +
                 (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
                 " without a line\n");
  }
  if (options_.Rules.Clock.count() > 0) {
    printWaiting("Clocks " + TimeControlTag(options_.Rules) +
                 " (seconds + increment) for every game\n");
  }
  if (options_.Rules.DrawRules) printWaiting("Draw rules and draw offers on\n");
  if (recorder_) printWaiting("Game records appended to " + recorder_->path() + "\n");
  printWaiting("Type 'status' to show active games, 'quit' to exit.\n\n");
  roomThreads_ = std::make_unique<RoomThreads>(
      threads, options_.WriteStallTimeout,
      RoomThreads::Hooks{[this](const std::string& id) {
                           std::lock_guard lock(RoomMutex);
                           Rooms.erase(id);
                         },
                         [this](std::string_view lines) { print(lines); }, recorder_.get(),
                         [this](const GameRoom& room, RoomEnd why) {
                           metrics_.Moves.fetch_add(room.Game.Board.MoveHistory->size(),
                                                    std::memory_order_relaxed);
                           metrics_.ended(GameEndingOf(why, room.Game.End));
                           if (why == RoomEnd::LineCap) metrics_.refused(Refusal::LineCap);
                           if (why == RoomEnd::Aborted) metrics_.refused(Refusal::Abandonment);
                         }},
      options_.AbandonAfter);

  // 4. The accept thread, and the pool that runs every other task.
  acceptor_->Start();
  startPairing();
  // The pool's threads must not run out of work before the first connection.
  auto poolWork = asio::make_work_guard(*context_);
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) pool.emplace_back([this] { context_->run(); });

  // 5. The console, until quit, a signal, or the end of input.
  runConsole(signalFd);

  // 6. Nothing of the server may outlive Run: stop the pool, then drop every
  // task (their sockets close, so the peers see the end of their streams), and
  // write what the console still holds.
  acceptor_->Stop();
  stopLobby();
  poolWork.reset();
  context_->stop();
  for (std::thread& t : pool) t.join();
  roomThreads_.reset();
  recorder_.reset();  // the records of the rooms the stop ended are written first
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
    Rooms.clear();
  }
  held_.clear();
  pairing_.reset();
  fleet_.reset();
  pairingStrand_.reset();  // a strand must go before its io_context
  // The acceptor's batch not yet handed over and its pending accepts hold
  // sockets of the pool's context; the lobbies that the pool's context still
  // holds use the acceptor's lists as they go.
  if (acceptor_) acceptor_->Close();
  context_.reset();
  acceptor_.reset();
}

void Server::runConsole(int stopFd) {
  ConsoleReader input(hooks_.ConsoleInput, stopFd);
  ConsoleCommands commands{[this] { shutDown(); }, [this] { printStatus(); }, nullptr,
                           [this](std::string_view line) { print(line); }};
  if (isFleetNode()) commands.Drain = [this] { drain(); };
  RunConsole(input, commands);
}

void Server::shutDown() {
  acceptor_->closeListener();
  printWaiting("Server shutting down.\n");
}

ServerStatus Server::Status(bool withRooms) {
  ServerStatus status;
  std::lock_guard lock(RoomMutex);
  status.RoomsInPlay = Rooms.size();
  status.Waiting = Waiting;
  status.RoomsCreated = RoomCount;
  status.RelayedOut = relayedOut();
  status.Draining = draining_;
  if (!withRooms) return status;
  status.Rooms.reserve(Rooms.size());
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [id, room] : Rooms) {
    status.Rooms.push_back({id, room->WhiteID, room->BlackID,
                            room->MoveNum.load(std::memory_order_relaxed),
                            ClockReport(*room, now)});
  }
  return status;
}

void Server::printStatus() {
  // A snapshot under the lock, printed after it: a slow console must not hold
  // up the lobby for as long as ten thousand lines take to write.
  const ServerStatus status = Status();
  printWaiting("Active games: " + std::to_string(status.RoomsInPlay) +
               " | Waiting: " + std::to_string(status.Waiting) + "\n");
  for (const ServerStatus::Room& room : status.Rooms) {
    printWaiting("  " + room.White + " vs " + room.Black + " (move " +
                 std::to_string(room.MoveNum) + (room.Clocks.empty() ? "" : " | " + room.Clocks) +
                 ")\n");
  }
}

}  // namespace chess
