// The listeners, one accept loop for all three, and the server's ways of
// staying open at the descriptor limit.
#include "server/acceptor.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <future>

#include "server/async.h"
#include "server/listen.h"

namespace chess {

namespace {

using namespace std::chrono_literals;

// What one connection's unsent bytes may hold of the kernel's memory (the
// kernel doubles the figure for its bookkeeping). A game has a few hundred
// bytes in flight; this is for a player who stops reading.
constexpr int SendBufferBytes = 32 * 1024;

// At the descriptor limit with no spare descriptor left, how many connections
// that have not said HELLO are closed at once to make room.
constexpr int EvictAtOnce = 64;

// How often a refusal of one kind may be said on the console.
constexpr auto ReportEvery = std::chrono::minutes(1);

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

// How an accept loop waits after a failure: first `First`, doubling up to
// `Most` while failures follow each other. A failure that is not transient
// ends the loop when `EndOnLastingError`, else it is waited out like the rest.
struct AcceptRules {
  std::chrono::milliseconds First;
  std::chrono::milliseconds Most;
  bool EndOnLastingError;
};

// Whether a connection waits in `listener`'s queue, looked at without waiting.
bool hasQueued(asio::ip::tcp::acceptor& listener) {
  pollfd p{listener.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// The one accept loop: accepts on `listener` into `into` and gives every
// connection to `take`, until the listener is closed. Out of descriptors,
// `atLimit` may make room first: it returns how long to wait before the next
// accept (zero: at once), or nullopt to wait as after any other failure.
template <class Take, class AtLimit>
asio::awaitable<void> acceptEach(asio::ip::tcp::acceptor& listener, asio::io_context& into,
                                 AcceptRules rules, Take take, AtLimit atLimit) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto delay = rules.First;
  for (;;) {
    asio::ip::tcp::endpoint peer;
    auto [ec, conn] = co_await listener.async_accept(into, peer, asTuple);
    if (!ec) {
      delay = rules.First;
      take(std::move(conn), peer);
      continue;
    }
    // A burst of connections can exhaust descriptors for a moment; that must
    // not end the accepting for the rest of the run. Closing the listener
    // (quit, drain) ends it, silently.
    if (!listener.is_open()) co_return;
    if (!isTransientAcceptError(ec) && rules.EndOnLastingError) co_return;
    if (ec.value() == EMFILE || ec.value() == ENFILE) {
      // The kernel takes the descriptor before it looks for a connection, so
      // a listener with nobody queued fails so too: nobody is to be made room
      // for then (closing a silent connection would be for nothing), and the
      // loop waits until someone is.
      if (!hasQueued(listener)) {
        co_await listener.async_wait(asio::socket_base::wait_read, asTuple);
        continue;
      }
      if (const std::optional<std::chrono::milliseconds> wait = atLimit()) {
        if (wait->count() > 0) {
          pause.expires_after(*wait);
          co_await pause.async_wait(asTuple);
        }
        continue;
      }
    }
    pause.expires_after(delay);
    co_await pause.async_wait(asTuple);
    delay = std::min(delay * 2, rules.Most);
  }
}

std::optional<std::chrono::milliseconds> noRoomToMake() {
  return std::nullopt;
}

// The address part of a peer, an IPv4 peer of a dual-stack listener as plain
// IPv4: the key of the cap per source.
std::string sourceAddress(const asio::ip::tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

}  // namespace

bool MinuteReport::add(std::int64_t n, std::chrono::steady_clock::time_point now) {
  Unreported += n;
  return Reported == std::chrono::steady_clock::time_point{} || quiet(now);
}

bool MinuteReport::quiet(std::chrono::steady_clock::time_point now) const {
  return Reported != std::chrono::steady_clock::time_point{} && now - Reported >= ReportEvery;
}

std::int64_t MinuteReport::take(std::chrono::steady_clock::time_point now) {
  const std::int64_t n = Unreported;
  Unreported = 0;
  Reported = now;
  return n;
}

SilentWatch::SilentWatch(Acceptor& acceptor, int fd)
    : acceptor_(acceptor), ticket_(acceptor.watchSilent(fd)) {}

SilentWatch::~SilentWatch() {
  leave();
  if (evicted_) acceptor_.evicting_.fetch_sub(1);
}

bool SilentWatch::leave() {
  if (watching_) evicted_ = !acceptor_.unwatchSilent(ticket_);
  watching_ = false;
  return evicted_;
}

Acceptor::Acceptor(const ServerOptions& options, asio::io_context& pool, Hooks hooks)
    : options_(options), pool_(pool), hooks_(std::move(hooks)) {}

Acceptor::~Acceptor() {
  Close();
  if (spareFd_ >= 0) ::close(spareFd_);
}

void Acceptor::Close() {
  Stop();
  listener_.reset();
  healthListener_.reset();
  relayListener_.reset();
  {
    std::lock_guard lock(acceptedMutex_);
    accepted_.clear();
  }
  context_.reset();
}

std::optional<Error> Acceptor::Open() {
  asio::ip::tcp::acceptor listener(context_->get_executor());
  if (std::optional<Error> err = openListener(listener, options_.Address)) {
    return Error{"failed to listen on " + options_.Address + ": " + err->Message};
  }
  asio::error_code ec;
  boundPort_ = listener.local_endpoint(ec).port();
  // Accepted connections inherit the send buffer: a player who stops reading
  // can pin only this much of the kernel's memory per connection (far more
  // than a game ever has in flight). Non-blocking, because turnAwayOne accepts
  // by hand.
  listener.set_option(asio::socket_base::send_buffer_size(SendBufferBytes), ec);
  listener.non_blocking(true, ec);
  // The health listener of a fleet node; it fails the start as the main one does.
  if (!options_.HealthAddress.empty()) {
    asio::ip::tcp::acceptor health(context_->get_executor());
    if (std::optional<Error> err = openListener(health, options_.HealthAddress)) {
      return Error{"failed to listen on " + options_.HealthAddress + ": " + err->Message};
    }
    healthPort_ = health.local_endpoint(ec).port();
    healthListener_.emplace(std::move(health));
  }
  listener_.emplace(std::move(listener));
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return std::nullopt;
}

Expected<asio::ip::tcp::endpoint> Acceptor::OpenRelay(const std::string& addr) {
  asio::ip::tcp::acceptor relay(context_->get_executor());
  if (std::optional<Error> err = openListener(relay, addr)) return {{}, err};
  asio::error_code ec;
  const asio::ip::tcp::endpoint bound = relay.local_endpoint(ec);
  if (ec) return {{}, Error{ec.message()}};
  relayListener_.emplace(std::move(relay));
  return {bound, std::nullopt};
}

void Acceptor::Start() {
  // The reactor keeps a record of every connection ever open at once for
  // reuse, made by the thread that accepts; kept apart from the memory of
  // lobbies and rooms, it leaves that memory in whole pages the system can
  // take back once a burst of connections is over.
  asio::co_spawn(*context_, acceptPlayers(), failLoudly);
  asio::co_spawn(*context_, returnFreeMemory(), failLoudly);
  if (healthListener_) asio::co_spawn(*context_, answerHealth(), failLoudly);
  if (relayListener_) asio::co_spawn(*context_, acceptRelays(), failLoudly);
  if (options_.MaxPerSource > 0) asio::co_spawn(*context_, reportSourceCaps(), failLoudly);
  thread_ = std::thread([this] { context_->run(); });
}

void Acceptor::Stop() {
  if (!thread_.joinable()) return;
  context_->stop();
  thread_.join();
}

void Acceptor::closeListener() {
  std::promise<void> closed;
  asio::post(*context_, [this, &closed] {
    asio::error_code ignored;
    if (listener_) listener_->close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

asio::awaitable<void> Acceptor::acceptPlayers() {
  // The connection belongs to the pool's reactor from the start; its lobby is
  // made on a pool thread. Out of descriptors, the connection that has waited
  // longest without its Hello line makes room for the newcomer (a server
  // facing the internet would otherwise be held full by connections that
  // never speak, reopened as fast as the Hello deadline closes them). With
  // none, a newcomer is better off closed at once than left hanging in the
  // backlog, and the next accept tries again at once, so service resumes the
  // moment descriptors are free.
  auto take = [this](asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer) {
    handOver(std::move(conn), peer);
    // The spare went to a newcomer at the limit: take it back once a
    // descriptor is free again.
    if (spareFd_ < 0) spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  };
  auto atLimit = [this]() -> std::optional<std::chrono::milliseconds> {
    const Room room = makeRoom();
    if (room == Room::Taken) return 0ms;
    if (room == Room::Coming) return 1ms;
    if (turnAwayOne()) return 0ms;
    return std::nullopt;
  };
  co_await acceptEach(*listener_, pool_, AcceptRules{5ms, 1s, true}, take, atLimit);
}

asio::awaitable<void> Acceptor::acceptRelays() {
  // Other nodes open one relay connection per claim, each named at once, so a
  // crowd of connections that have not named an offer is not the fleet.
  auto take = [this](asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer) {
    if (pendingRelays_.load() >= options_.MaxPendingRelays) {
      asio::error_code ignored;
      conn.close(ignored);
      const auto now = std::chrono::steady_clock::now();
      if (relaysRefused_.add(1, now)) {
        hooks_.Print("[!] relay listener: " + std::to_string(relaysRefused_.take(now)) +
                     " connections closed over the cap of " +
                     std::to_string(options_.MaxPendingRelays) +
                     " that have not named an offer (is the relay port reachable from outside "
                     "the fleet?)\n");
      }
      return;
    }
    pendingRelays_.fetch_add(1);
    hooks_.Relayed(std::move(conn), peer, PendingRelay(pendingRelays_));
  };
  co_await acceptEach(*relayListener_, pool_, AcceptRules{100ms, 100ms, false}, take, noRoomToMake);
}

asio::awaitable<void> Acceptor::answerHealth() {
  // Each probe is answered by a task of its own (the plain line, or HTTP; see
  // AnswerProbe), which prints nothing, whoever connects. Beyond MaxProbes at
  // once, a probe gets the plain line at once: a crowd of connections to the
  // health port must not take descriptors for long.
  constexpr int MaxProbes = 64;
  auto take = [this](asio::ip::tcp::socket conn, asio::ip::tcp::endpoint) {
    asio::error_code ignored;
    conn.non_blocking(true, ignored);
    if (probes_ >= MaxProbes) {
      asio::write(conn, asio::buffer(HealthText(hooks_.Health())), ignored);
      conn.shutdown(asio::socket_base::shutdown_send, ignored);
      conn.close(ignored);
      return;
    }
    ++probes_;
    asio::co_spawn(*context_, AnswerProbe(std::move(conn), hooks_.Health, hooks_.Metrics),
                   [this](std::exception_ptr e) {
                     --probes_;
                     failLoudly(e);
                   });
  };
  co_await acceptEach(*healthListener_, *context_, AcceptRules{100ms, 100ms, false}, take,
                      noRoomToMake);
}

asio::awaitable<void> Acceptor::returnFreeMemory() {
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

void Acceptor::handOver(asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer) {
  // Little is allocated here (the list, one block for a whole burst), so that
  // this thread's memory holds the reactor's records packed together (see
  // Start); one task on the pool starts the lobbies of all that wait.
  bool first = false;
  {
    std::lock_guard lock(acceptedMutex_);
    first = accepted_.empty();
    accepted_.push_back({std::move(conn), peer});
  }
  if (first) asio::post(pool_, [this] { startLobbies(); });
}

void Acceptor::startLobbies() {
  std::vector<Accepted> batch;
  {
    std::lock_guard lock(acceptedMutex_);
    batch.swap(accepted_);
  }
  for (Accepted& a : batch) hooks_.Player(std::move(a.Conn), a.Peer);
}

Acceptor::Room Acceptor::makeRoom() {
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
    hooks_.Refused(Refusal::DescriptorLimit, evicted);
    // The operator hears of it, at most once a minute: the server is at its
    // limit, and someone may be holding it there.
    const auto now = std::chrono::steady_clock::now();
    if (evicted_.add(evicted, now)) {
      hooks_.Print("[!] at the open-file limit: " + std::to_string(evicted_.take(now)) +
                   " connections that had not said HELLO closed to make room (said at most once "
                   "a minute)\n");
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
  const int fd = ::accept4(listener_->native_handle(), peer.data(), &length, SOCK_CLOEXEC);
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // most likely not yet
  if (fd < 0) return Room::Coming;
  if (length <= peer.capacity()) peer.resize(length);
  asio::error_code ec;
  asio::ip::tcp::socket conn(pool_);
  conn.assign(peer.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Room::Coming;
  }
  handOver(std::move(conn), peer);
  return Room::Taken;
}

bool Acceptor::turnAwayOne() {
  if (spareFd_ < 0) return false;
  ::close(spareFd_);
  const int conn = ::accept4(listener_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (conn >= 0) {
    ::close(conn);
    hooks_.Refused(Refusal::DescriptorLimit, 1);
  }
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return conn >= 0 && spareFd_ >= 0;
}

std::uint64_t Acceptor::watchSilent(int fd) {
  std::lock_guard lock(silentMutex_);
  const std::uint64_t ticket = ++silentTickets_;
  silent_.emplace(ticket, fd);
  return ticket;
}

bool Acceptor::unwatchSilent(std::uint64_t ticket) {
  std::lock_guard lock(silentMutex_);
  return silent_.erase(ticket) == 1;
}

int Acceptor::evictOldestSilent(int count) {
  std::lock_guard lock(silentMutex_);
  int evicted = 0;
  for (; evicted < count && !silent_.empty(); ++evicted) {
    const auto oldest = silent_.begin();
    // Both ways: the lobby's pending read ends at once, and the peer sees the
    // end. The descriptor itself is the lobby's to close.
    ::shutdown(oldest->second, SHUT_RDWR);
    silent_.erase(oldest);
    evicting_.fetch_add(1);
  }
  return evicted;
}

std::shared_ptr<void> Acceptor::takeSourceSlot(const asio::ip::tcp::endpoint& peer) {
  std::string address = sourceAddress(peer);
  std::lock_guard lock(sourceMutex_);
  SourceCount& count = sources_[address];
  if (count.Open >= options_.MaxPerSource) {
    const auto now = std::chrono::steady_clock::now();
    if (count.Refused.add(1, now)) reportSourceCap(address, count, now);
    return nullptr;
  }
  ++count.Open;
  // The slot points at nothing of its own; its deleter is what counts.
  return std::shared_ptr<void>(
      static_cast<void*>(this),
      [this, address = std::move(address)](void*) { releaseSourceSlot(address); });
}

void Acceptor::releaseSourceSlot(const std::string& address) {
  std::lock_guard lock(sourceMutex_);
  auto it = sources_.find(address);
  if (it == sources_.end()) return;
  --it->second.Open;
  // An address reported lately stays, so that it is reported once a minute at
  // most; reportSourceCaps forgets it later.
  if (it->second.Open == 0 &&
      it->second.Refused.Reported == std::chrono::steady_clock::time_point{}) {
    sources_.erase(it);
  }
}

void Acceptor::reportSourceCap(const std::string& address, SourceCount& count,
                               std::chrono::steady_clock::time_point now) {
  // With sourceMutex_ held; Print only queues the line.
  hooks_.Print("[!] " + address + " is at its cap of " + std::to_string(options_.MaxPerSource) +
               " connections: " + std::to_string(count.Refused.take(now)) +
               " more closed (said at most once a minute)\n");
}

asio::awaitable<void> Acceptor::reportSourceCaps() {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(std::chrono::seconds(5));
    auto [ec] = co_await tick.async_wait(asTuple);
    if (ec) co_return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(sourceMutex_);
    for (auto it = sources_.begin(); it != sources_.end();) {
      SourceCount& count = it->second;
      const bool quiet = count.Refused.quiet(now);
      if (quiet && count.Refused.Unreported > 0) {
        reportSourceCap(it->first, count, now);
      } else if (quiet) {
        // Quiet for a minute: forgotten once it holds nothing.
        count.Refused.Reported = {};
        if (count.Open == 0) {
          it = sources_.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
}

}  // namespace chess
