// The acceptor: the server's listeners and what keeps them serving at the
// descriptor limit. Private to server/.
//
// Thread rules: the accept loops, the health answers, the spare descriptor and
// the reports of refusals run on the accept thread, which Start makes and Stop
// joins; no other thread touches a listener (closeListener posts there and
// waits). SilentWatch, takeSourceSlot and PendingRelay may be used from any
// thread: the lists behind them have locks of their own, taken last (never
// while waiting for another lock of the server).
//
// Owns: the main listener (players), the health listener (with --health) and
// the relay listener (with --lobby), the accept thread's io_context, the spare
// descriptor, the list of connections that have not said HELLO, and the count
// of connections per source address. Calls: the hooks below, nothing else of
// the server. Accepted players and relayed connections belong to the pool's
// io_context from the start.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "server/metrics.h"
#include "server/options.h"

namespace chess {

class Acceptor;

// A connection to the relay listener that has not named its offer yet:
// counted against MaxPendingRelays until end() or its destruction.
class PendingRelay {
 public:
  explicit PendingRelay(std::atomic<int>& count) : count_(&count) {}
  PendingRelay(PendingRelay&& other) noexcept : count_(other.count_) { other.count_ = nullptr; }
  PendingRelay& operator=(PendingRelay&&) = delete;
  ~PendingRelay() { end(); }
  void end() {
    if (count_ != nullptr) count_->fetch_sub(1);
    count_ = nullptr;
  }

 private:
  std::atomic<int>* count_;
};

// A lobby's place on the list of connections that have not yet sent their
// Hello line, from the start of its lobby to the end of that read. At the
// descriptor limit the accept thread shuts the oldest down to make room for a
// newcomer: its lobby's read then fails, as at the Hello deadline, and the
// lobby closes it. leave() takes the place back, before the connection may be
// closed, and says whether the connection was shut down to make room; the
// accept thread shuts a descriptor down only while it finds it listed, so the
// descriptor is still that connection's. The destructor leaves, and lowers
// the count of connections shut down and not yet closed once the lobby that
// held one has closed it (the Watch goes after the connection).
class SilentWatch {
 public:
  SilentWatch(Acceptor& acceptor, int fd);
  ~SilentWatch();
  SilentWatch(const SilentWatch&) = delete;
  SilentWatch& operator=(const SilentWatch&) = delete;
  bool leave();

 private:
  Acceptor& acceptor_;
  std::uint64_t ticket_;
  bool watching_ = true;
  bool evicted_ = false;
};

// Refusals counted and said on the console at most once a minute, so that an
// attack cannot flood the console. Used under its owner's lock or thread.
struct MinuteReport {
  std::int64_t Unreported = 0;                       // counted since it was last said
  std::chrono::steady_clock::time_point Reported{};  // the epoch: never said

  // Counts `n` more; true when they are to be said now (never said yet, or a
  // minute since).
  bool add(std::int64_t n, std::chrono::steady_clock::time_point now);
  // Whether it was said a minute ago or more.
  bool quiet(std::chrono::steady_clock::time_point now) const;
  // The count to say now; the minute starts again.
  std::int64_t take(std::chrono::steady_clock::time_point now);
};

class Acceptor {
 public:
  struct Hooks {
    // A player's connection, on a pool thread (several at once).
    std::function<void(asio::ip::tcp::socket, asio::ip::tcp::endpoint)> Player;
    // A connection to the relay listener, on the accept thread; `pending`
    // counts it until it has named its offer.
    std::function<void(asio::ip::tcp::socket, asio::ip::tcp::endpoint, PendingRelay pending)>
        Relayed;
    // What the health listener answers (server/metrics.h): the health line's
    // state and the metrics' text; on the accept thread.
    std::function<HealthState()> Health;
    std::function<std::string()> Metrics;
    // Counts connections the acceptor closed to keep its limits; from the
    // accept thread.
    std::function<void(Refusal, int)> Refused;
    // Queues a console line without waiting; from the accept thread and from
    // whichever thread takes a source slot.
    std::function<void(std::string_view)> Print;
  };

  // `pool`: the io_context accepted connections are served on; it must
  // outlive the Acceptor.
  Acceptor(const ServerOptions& options, asio::io_context& pool, Hooks hooks);
  // As Close. The pool's io_context may be gone by then: what this object
  // still holds of it went with Close.
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Opens the main listener on the options' address, then the health
  // listener when there is one. On failure: "failed to listen on <addr>:
  // <reason>", with every listener closed again.
  std::optional<Error> Open();
  // Opens the relay listener on `addr` and returns the address it is bound
  // to; the reason alone on failure.
  Expected<asio::ip::tcp::endpoint> OpenRelay(const std::string& addr);

  std::uint16_t BoundPort() const { return boundPort_.load(); }
  std::uint16_t HealthPort() const { return healthPort_.load(); }

  // Starts the accept thread and its loops; Stop ends and joins it. The
  // listeners stay open until closeListener or destruction.
  void Start();
  void Stop();
  // Stops, and closes the listeners, the connections accepted and not yet
  // handed over, and the accept thread's io_context, all of which hold sockets
  // of the pool's: it must come before the pool's io_context goes. The
  // lobbies that io_context holds may still use SilentWatch and their source
  // slots, so the Acceptor itself must outlive it. Nothing but takeSourceSlot
  // and SilentWatch may be used after Close.
  void Close();
  // Closes the main listener, on the accept thread, and waits until it is
  // closed: the pending accept fails and the loop ends. While the accept thread
  // runs.
  void closeListener();
  // The accept thread's executor, for a task that must not hold up the pool.
  asio::any_io_executor executor() { return context_->get_executor(); }

  // The cap per source address (MaxPerSource): counts one more connection
  // from `peer`'s address and returns its slot, which gives the count back
  // when the last copy goes (the player's, so however and wherever its
  // connection ends); nullptr when the address is at its cap, and then the
  // refusal is counted and reported at most once a minute per address.
  std::shared_ptr<void> takeSourceSlot(const asio::ip::tcp::endpoint& peer);

 private:
  friend class SilentWatch;

  // The listeners' loops, on the accept thread.
  asio::awaitable<void> acceptPlayers();
  asio::awaitable<void> acceptRelays();
  asio::awaitable<void> answerHealth();
  asio::awaitable<void> returnFreeMemory();
  asio::awaitable<void> reportSourceCaps();

  // Connections accepted and not yet given a lobby, from the accept thread to
  // the pool: one task on the pool takes up a whole burst.
  struct Accepted {
    asio::ip::tcp::socket Conn;
    asio::ip::tcp::endpoint Peer;
  };
  void handOver(asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer);
  void startLobbies();

  // At the descriptor limit: what makeRoom did: took the newcomer in with the
  // spare descriptor, made sure a descriptor is on its way (try again in a
  // moment), or found no silent connection to close (turnAwayOne applies).
  enum class Room { Taken, Coming, None };
  Room makeRoom();
  // Accepts one pending connection with the spare descriptor and closes it at
  // once. False when there was none to spare.
  bool turnAwayOne();

  std::uint64_t watchSilent(int fd);
  bool unwatchSilent(std::uint64_t ticket);
  int evictOldestSilent(int count);  // the `count` oldest at most; how many went

  struct SourceCount {
    int Open = 0;          // connections held now
    MinuteReport Refused;  // connections closed over the cap
  };
  void releaseSourceSlot(const std::string& address);
  void reportSourceCap(const std::string& address, SourceCount& count,
                       std::chrono::steady_clock::time_point now);

  const ServerOptions& options_;
  asio::io_context& pool_;
  const Hooks hooks_;

  // The accept thread's; it goes in Close, before the pool's io_context (a
  // pending accept holds a socket of the pool's).
  std::unique_ptr<asio::io_context> context_ = std::make_unique<asio::io_context>(1);
  std::thread thread_;
  std::optional<asio::ip::tcp::acceptor> listener_;        // accept thread only, once started
  std::optional<asio::ip::tcp::acceptor> healthListener_;  // accept thread only, once started
  std::optional<asio::ip::tcp::acceptor> relayListener_;   // accept thread only, once started
  std::atomic<std::uint16_t> boundPort_{0};
  std::atomic<std::uint16_t> healthPort_{0};
  int spareFd_ = -1;  // held open for the descriptor limit; accept thread only

  std::mutex acceptedMutex_;
  std::vector<Accepted> accepted_;  // guarded by acceptedMutex_

  std::mutex silentMutex_;
  std::map<std::uint64_t, int> silent_;  // by order of arrival; guarded by silentMutex_
  std::uint64_t silentTickets_ = 0;      // guarded by silentMutex_
  std::atomic<int> evicting_{0};         // shut down to make room, not yet closed
  MinuteReport evicted_;                 // accept thread only

  std::mutex sourceMutex_;
  std::unordered_map<std::string, SourceCount> sources_;  // guarded by sourceMutex_

  int probes_ = 0;  // health probes being answered; accept thread only
  std::atomic<int> pendingRelays_{0};  // relay connections yet to send their RELAY line
  MinuteReport relaysRefused_;         // accept thread only
};

}  // namespace chess
