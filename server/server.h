// The multiplayer server: it listens on a TCP address, pairs the players who
// connect two by two into rooms, referees every room's game with the rules
// engine, and answers the operator on the console.
//
// Its parts, each with its own header and thread rule: the acceptor
// (server/acceptor.h: the listeners and the accept thread), the lobby (one
// task per connection on a small pool of threads: greeting, Hello line),
// pairing (server/pairing.h, a machine run on one strand of the pool), the
// fleet link (server/fleet_link.h: the Redis thread and the relays), the
// operator console (on the thread that called Run, with its writer in
// server/console.h) and the rooms (server/room.h: a few room threads, which
// alone touch a room's connections once it has started).
//
// Locks: RoomMutex guards Waiting, Rooms and RoomCount; it is never held across
// a suspension of a coroutine or a wait of a room thread. The acceptor's
// admission lists (the silent connections, the sources) are taken last: a
// player let go under RoomMutex gives its source slot back under their lock,
// never the other way round.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "board/board.h"
#include "game/game.h"
#include "protocol/protocol.h"
#include "server/metrics.h"
#include "server/options.h"
#include "server/pairing.h"
#include "server/room.h"

namespace chess {

class Acceptor;
class ConsoleWriter;
class FleetLink;
class Recorder;
class RoomThreads;

// One accepted connection and the name it plays under. ID never changes once
// its lobby task has made the Player, and may be read by any task without a
// lock; the connection itself is used by one task at a time (its lobby task,
// then pairing's strand). A room takes the descriptor out of Conn when it
// starts (the room thread owns it from then on), leaving Conn an empty
// socket.
struct Player {
  std::string ID;  // "Player-N"; not unique
  asio::ip::tcp::socket Conn;
  // When its HELLO line came (the epoch for a player relayed from another
  // node, whose wait that node counts): the start of its wait for MATCHED.
  std::chrono::steady_clock::time_point Hello{};
  // Where it connected from, as the console shows it (the PROXY header's
  // source, with one); "" for a player relayed from another node.
  std::string Address{};
};

// What the server holds at one moment, copied under its lock: for the
// console's status report, the health line, tests and the fuzzer.
struct ServerStatus {
  struct Room {
    std::string ID;     // "game-N", or "NODE-game-N"
    std::string White;  // the players' names
    std::string Black;
    std::int64_t MoveNum = 1;  // the game's move number
    std::string Clocks;        // "White 4:58  Black 5:00", or "" without clocks
  };
  std::vector<Room> Rooms;        // empty when asked for the counts only
  std::size_t RoomsInPlay = 0;    // rooms on this node
  std::size_t Waiting = 0;        // players waiting for an opponent here
  std::int64_t RoomsCreated = 0;  // rooms made since start
  int RelayedOut = 0;             // this node's players playing on another node
  bool Draining = false;
};

// The server, owned by whoever made it; several may run in one process (the
// fleet's tests run two). Its options are fixed at construction. Run serves
// until quit; the other public calls are safe from any thread.
class Server {
 public:
  explicit Server(const ServerOptions& options, ServerTestHooks hooks = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Serves on the options' address until the operator types quit or q,
  // SIGTERM, SIGINT or SIGHUP arrives (both as quit), or console input ends
  // (or cannot be read). Returns an error only when an address cannot be
  // listened on: "failed to listen on <addr>: <reason>", with nothing printed.
  // When it returns, no server thread runs any more. Call once.
  std::optional<Error> Run();

  const ServerOptions& Options() const { return options_; }

  // The port the listener is bound to: set before the banner is printed, 0
  // before that. Safe from any thread.
  std::uint16_t BoundPort() const { return boundPort_.load(); }
  // The health listener's port, the same way (0 without one).
  std::uint16_t HealthPort() const { return healthPort_.load(); }

  // A snapshot of the rooms (when `withRooms`), the waiting players and the
  // counters. Takes RoomMutex for as long as the copy takes.
  ServerStatus Status(bool withRooms = true);

  // The one line the health listener answers: "OK rooms=R waiting=W\n", or
  // "DRAINING rooms=R waiting=W\n" once the operator has typed drain; with
  // --proxy-protocol, the PROXY header errors of late (server/metrics.h).
  std::string HealthLine();
  // The counters in Prometheus's text format, as GET /metrics serves them.
  std::string MetricsText();

  // Waits (at most `limit`) until every console line printed so far has been
  // written: lines are written by a thread of their own. For tests; safe from
  // any thread once the banner is out, and after Run has returned.
  bool FlushConsole(std::chrono::milliseconds limit);

 private:
  const ServerOptions options_;
  const ServerTestHooks hooks_;
  // Counted where things happen, by every part; outlives them all.
  Metrics metrics_;
  HealthState healthState();

  // The records, guarded by RoomMutex as described above.
  std::size_t Waiting = 0;  // players waiting here (0 or 1), as pairing last told
  std::unordered_map<std::string, std::shared_ptr<GameRoom>> Rooms;  // by "game-N"
  std::mutex RoomMutex;
  std::int64_t RoomCount = 0;  // rooms created since start; never lowered

  // The lobby task of one accepted connection, on the pool: greeting and
  // Hello line, then the player goes to pairing. Rooms are played by
  // roomThreads_.
  asio::awaitable<void> handleClient(asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer);

  // Queues whole console lines without waiting; safe from any thread while
  // Run runs. A line is dropped (and counted) if the console's output has
  // fallen too far behind.
  void print(std::string_view line);
  // Queues one of the operator's own lines, waiting for room rather than
  // dropping it.
  void printWaiting(std::string_view line);
  void runConsole(int stopFd);
  void shutDown();
  // Whether any of the fleet options is set (drain is a fleet node's word).
  bool isFleetNode() const;
  // The drain word: no new players (the listener closes, so the balancer's
  // retries go to other nodes, and the health line turns DRAINING), the
  // waiting player is let go, and rooms play on; one line reports when the last
  // has ended.
  void drain();
  asio::awaitable<void> reportDrained();
  void printStatus();
  void tearDown();

  // Pairing (lobby.cpp). The machine (server/pairing.h) runs on one strand of
  // the pool: every event is posted there (toPairing), and runPairing carries
  // its actions out there, in order, holding RoomMutex, so that no other task
  // sees a room half told. held_ keeps the players the machine knows, by key,
  // from the event that brings one in to the action that lets it go. Only the
  // strand touches pairing_, held_, playerKeys_ and the pairing timers.
  using After = std::vector<std::function<void()>>;  // run once RoomMutex is let go
  bool usesLobby() const { return !options_.Lobby.empty(); }
  void startPairing();
  void stopLobby();
  // From any thread: an event, with the player it brings in (given a key).
  void toPairing(PairingEvent event, std::shared_ptr<Player> player = nullptr,
                 std::shared_ptr<Player> partner = nullptr);
  void runPairing(const PairingEvent& event);
  void carryOut(const PairingAction& action, After& after);
  std::shared_ptr<Player> letGo(PlayerKey key);
  void startRoom(std::shared_ptr<Player> white, std::shared_ptr<Player> black, After& after);
  asio::awaitable<void> pairingTicks();
  // This node's players who play in a room on another node.
  int relayedOut() const;
  using PairingStrand = asio::strand<asio::io_context::executor_type>;
  std::optional<PairingStrand> pairingStrand_;
  std::unique_ptr<Pairing> pairing_;
  std::unordered_map<PlayerKey, std::shared_ptr<Player>> held_;
  PlayerKey playerKeys_ = 0;
  std::size_t pairingHolds_ = 0;  // players pairing holds in any state; guarded by RoomMutex

  // The fleet link (fleet_link.h): the Redis thread, the relays. The relay
  // listener is the acceptor's.
  std::optional<Error> openLobby();
  std::unique_ptr<FleetLink> fleet_;
  std::string relayShown_;  // the relay's address, with the host name it was looked up from

  std::unique_ptr<asio::io_context> context_;  // the pool's: lobbies and rooms
  std::unique_ptr<Acceptor> acceptor_;         // while Run runs: listeners, accept thread
  std::atomic<std::uint16_t> boundPort_{0};    // copied from acceptor_ once it listens
  std::atomic<std::uint16_t> healthPort_{0};
  bool draining_ = false;  // guarded by RoomMutex; never lowered
  std::unique_ptr<ConsoleWriter> console_;
  std::unique_ptr<Recorder> recorder_;        // with --record, while Run runs
  std::unique_ptr<RoomThreads> roomThreads_;  // while Run runs
};

}  // namespace chess
