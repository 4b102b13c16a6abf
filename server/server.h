// The multiplayer server: it listens on a TCP address, pairs the players who
// connect two by two into rooms, referees every room's game with the rules
// engine, and answers the operator on the console.
//
// Tasks: the operator console runs on the thread that called Start; the accept
// loop runs on a thread of its own; one lobby task per connection runs as a
// coroutine on a small pool of threads; and each room, once paired, is played
// by one of a few room threads (server/room.h), which alone touch the room's
// connections from then on.
//
// Locks: RoomMutex guards Waiting, Rooms and RoomCount; it is never held across
// a suspension of a coroutine or a wait of a room thread. The admission lists
// (silentMutex_, sourceMutex_) are taken last: a player let go under RoomMutex
// gives its source slot back under sourceMutex_, never the other way round.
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
#include <map>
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
#include "server/pairing.h"

namespace chess {

class ConsoleWriter;
class FleetLink;
class RoomThreads;

// One accepted connection and the name it plays under. A Player never changes
// once its lobby task has made it, and its fields may be read by any task
// without a lock; the connection itself is used by one task at a time (its
// lobby task, then the lobby task that pairs it, then its room).
struct Player {
  std::string ID;  // "Player-N"; not unique
  asio::ip::tcp::socket Conn;
};

// One pairing: its two players and its game. The room's ID exists only as its
// key in Server::Rooms (and in the room thread's machine). White and Black
// never change; once the room has started, their connections belong to the
// room thread (released from the pool's reactor), and so does Game. MoveNum is
// Game's move number as the console's status report reads it, from another
// thread.
struct GameRoom {
  std::shared_ptr<Player> White;  // the newcomer at pairing
  std::shared_ptr<Player> Black;  // the player who was waiting
  chess::Game Game;
  std::atomic<std::int64_t> MoveNum{1};
  // When the lobby paired them (the epoch if unknown): White's first move is
  // awaited from then, however long the room thread takes to adopt the room.
  std::chrono::steady_clock::time_point Paired{};
};

// The server. One per process, owned by the caller of NewServer. Start runs it;
// the public fields are its records (guarded by RoomMutex as described above).
struct Server {
  std::optional<asio::ip::tcp::acceptor> Listener;                   // empty until Start opens it
  std::size_t Waiting = 0;  // players waiting here (0 or 1), as pairing last told
  std::unordered_map<std::string, std::shared_ptr<GameRoom>> Rooms;  // by "game-N"
  std::mutex RoomMutex;
  std::int64_t RoomCount = 0;  // rooms created since start; never lowered

  // Test seams. ConsoleInput: the descriptor the console reads (standard input
  // by default). ConsoleOutput: receives every console line, one call per line,
  // never two calls at once, on the console writer's thread (standard output
  // when empty). Threads: the size of the pool, and the number of room
  // threads (0: one per core available to the process, at least two).
  int ConsoleInput = 0;
  std::function<void(std::string_view)> ConsoleOutput;
  int Threads = 0;

  // Limits that keep one peer from holding the server's resources for free;
  // tests shorten them. HelloTimeout: how long a new connection may take to
  // send its Hello line (a person typing it into a line tool has ample time).
  // WriteStallTimeout: how long a write to a player may wait without the player
  // taking a single byte before the player counts as gone.
  std::chrono::milliseconds HelloTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds WriteStallTimeout = std::chrono::seconds(60);
  // PairingGrace: how long a player who has said HELLO waits before it is
  // queued or paired, so that a connection reset right after its HELLO is
  // seen to have ended (a few milliseconds: nobody notices them).
  std::chrono::milliseconds PairingGrace{5};
  // DrainOffer: how long a draining fleet node offers its waiting player to
  // the other nodes before it lets the player go (tests lengthen it, so that
  // a slow host never turns their pairing into a timeout).
  std::chrono::milliseconds DrainOffer = std::chrono::seconds(1);
  // Limits a server facing the internet may choose; both off by default, and
  // then nothing changes. MaxPerSource: how many connections one address may
  // hold at once (the address a PROXY header names, with ProxyProtocol); one
  // more is closed before its greeting. 0: no cap. AbandonAfter: how long the
  // side to move may send nothing before it has abandoned the game (it loses;
  // before both sides have moved, the room is aborted). 0: never.
  int MaxPerSource = 0;
  std::chrono::milliseconds AbandonAfter{0};

  // Running as one node of a fleet behind a load balancer; set before Start,
  // never changed after. All off by default, and then the server is exactly the
  // single server. Node: prefixes this node's room IDs ("n1-game-3") and player
  // names ("n1-Player-3"), so that rooms and players of different nodes can be
  // told apart. HealthAddress: where a health listener answers every connection
  // with one status line (HealthLine) and closes it. ProxyProtocol: every
  // connection starts with a PROXY protocol header (version 1 or 2) naming the
  // real peer.
  std::string Node;
  std::string HealthAddress;
  bool ProxyProtocol = false;
  // The shared lobby of a fleet (both set, or neither). Lobby: the Redis
  // server's HOST:PORT. RelayAddress: where this node listens for the other
  // nodes' relayed players; its host is what the other nodes connect to, so it
  // names this machine's fleet-side address, never a public one. OfferAfter:
  // how long a player waits alone before it is offered to the other nodes. At
  // once by default: the fleet then pairs like one node (a newcomer here still
  // takes a player waiting here first, by taking its offer back); a longer
  // time pairs more players within their own node, so fewer are relayed, at
  // the cost of that time in every wait across nodes (measured with
  // bench/fleet.sh: 150 ms made the median wait at 10 arrivals/s 152 ms, against
  // 1 ms on one node).
  std::string Lobby;
  std::string RelayAddress;
  std::chrono::milliseconds OfferAfter{0};
  // The relay listener's limits, which tests shorten: how long a connection
  // to it may take to send its RELAY line, and how many may be at that stage
  // at once (one more is closed at once), so that a relay port exposed by
  // mistake cannot take the node's descriptors.
  std::chrono::milliseconds RelayLineTimeout = std::chrono::seconds(2);
  int MaxPendingRelays = 64;

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Serves on `addr` until the operator types quit or q, SIGTERM, SIGINT or
  // SIGHUP arrives (both as quit), or console input ends (or cannot be read). Returns an error only
  // when the address cannot be listened on: "failed to listen on <addr>: <reason>", with nothing
  // printed. When it returns, no server thread runs any more. Call once.
  std::optional<Error> Start(const std::string& addr);

  // The port the listener is bound to: set before the banner is printed, 0
  // before that. Safe from any thread.
  std::uint16_t BoundPort() const { return boundPort_.load(); }
  // The health listener's port, the same way (0 without one).
  std::uint16_t HealthPort() const { return healthPort_.load(); }

  // The one line the health listener answers: "OK rooms=R waiting=W\n", or
  // "DRAINING rooms=R waiting=W\n" once the operator has typed drain. Takes
  // RoomMutex; safe from any thread.
  std::string HealthLine();

  // Waits (at most `limit`) until every console line printed so far has been
  // written: lines are written by a thread of their own. For tests; safe from
  // any thread once the banner is out, and after Start has returned.
  bool FlushConsole(std::chrono::milliseconds limit);

 private:
  // The tasks, each a coroutine: the accept loop on a thread of its own,
  // the lobbies on the pool. handleClient takes up one accepted connection
  // (the lobby). Rooms are played by roomThreads_.
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> handleClient(asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer);

  // Queues whole console lines without waiting; safe from any thread while
  // Start runs. A line is dropped (and counted) if the console's output has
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
  asio::awaitable<void> healthLoop();
  void closeListener();
  void printStatus();
  void tearDown();
  asio::awaitable<void> returnFreeMemory();
  // Connections accepted and not yet given a lobby, from the accept thread to
  // the pool.
  struct Accepted {
    asio::ip::tcp::socket Conn;
    asio::ip::tcp::endpoint Peer;
  };
  void handOver(asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer);
  void startLobbies();
  // At the descriptor limit: accepts one pending connection with the spare
  // descriptor and closes it at once. False when there was none to spare.
  bool turnAwayOne();

  // The connections that have not yet sent their Hello line (from the start of
  // their lobby to the end of that read), oldest first, with their descriptors. At the
  // descriptor limit the accept thread shuts the oldest down to make room for
  // a newcomer: its lobby's read then fails, as at the Hello deadline, and the
  // lobby closes it. A lobby leaves the list (unwatchSilent) before it may
  // close its connection, and the accept thread shuts a descriptor down only
  // while it holds the lock and finds it listed, so the descriptor is still
  // that connection's. unwatchSilent returns false when the connection was
  // shut down to make room; the lobby then lowers evicting_ once it has closed
  // it. Safe from any thread.
  std::uint64_t watchSilent(int fd);
  bool unwatchSilent(std::uint64_t ticket);
  int evictOldestSilent(int count);  // the `count` oldest at most; how many went
  // What makeRoom did: took the newcomer in with the spare descriptor, made
  // sure a descriptor is on its way (try again in a moment), or found no
  // silent connection to close (today's turning away applies).
  enum class Room { Taken, Coming, None };
  Room makeRoom();  // on the accept thread
  friend struct SilentWatch;
  std::mutex silentMutex_;
  std::map<std::uint64_t, int> silent_;  // by order of arrival; guarded by silentMutex_
  std::uint64_t silentTickets_ = 0;      // guarded by silentMutex_
  std::atomic<int> evicting_{0};         // shut down to make room, not yet closed
  std::int64_t evictedUnreported_ = 0;   // accept thread only
  std::chrono::steady_clock::time_point evictedReported_{};  // accept thread only

  // The cap per source address (MaxPerSource). takeSourceSlot counts one more
  // connection from `peer`'s address and returns its slot, which gives the
  // count back when the last copy goes (the player's, so however and wherever
  // its connection ends); nullptr when the address is at its cap, and then
  // the refusal is counted and reported at most once a minute per address.
  // Safe from any thread.
  std::shared_ptr<void> takeSourceSlot(const asio::ip::tcp::endpoint& peer);
  void releaseSourceSlot(const std::string& address);
  // On the accept thread: every few seconds, the refusals not yet reported
  // whose address was last reported a minute ago or more.
  asio::awaitable<void> reportSourceCaps();
  struct SourceCount {
    int Open = 0;                    // connections held now
    std::int64_t Unreported = 0;     // refused since the last report
    std::chrono::steady_clock::time_point Reported{};  // the epoch: never
  };
  void reportSourceCap(const std::string& address, SourceCount& count,
                       std::chrono::steady_clock::time_point now);
  std::mutex sourceMutex_;
  std::unordered_map<std::string, SourceCount> sources_;  // guarded by sourceMutex_

  // Pairing (lobby.cpp). The machine (server/pairing.h) runs on one strand of
  // the pool: every event is posted there (toPairing), and runPairing carries
  // its actions out there, in order, holding RoomMutex, so that no other task
  // sees a room half told. held_ keeps the players the machine knows, by key,
  // from the event that brings one in to the action that lets it go. Only the
  // strand touches pairing_, held_, playerKeys_ and the pairing timers.
  using After = std::vector<std::function<void()>>;  // run once RoomMutex is let go
  bool usesLobby() const { return !Lobby.empty(); }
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
  // listener's accept loop runs on the accept thread.
  std::optional<Error> openLobby();
  asio::awaitable<void> relayAcceptLoop();
  std::unique_ptr<FleetLink> fleet_;
  std::optional<asio::ip::tcp::acceptor> relayListener_;  // accept thread only
  std::string relayShown_;  // the relay's address, with the host name it was looked up from
  std::int64_t relaysRefused_ = 0;                          // accept thread only: not yet reported
  std::chrono::steady_clock::time_point relaysReported_{};  // accept thread only

  std::unique_ptr<asio::io_context> context_;  // the pool's: lobbies and rooms
  std::unique_ptr<asio::io_context>
      acceptContext_;  // the accept loop's; Listener is used only there
  std::atomic<std::uint16_t> boundPort_{0};
  std::atomic<std::uint16_t> healthPort_{0};
  std::optional<asio::ip::tcp::acceptor> healthListener_;  // used on the accept thread only
  bool draining_ = false;                                  // guarded by RoomMutex; never lowered
  std::unique_ptr<ConsoleWriter> console_;
  std::unique_ptr<RoomThreads> roomThreads_;  // while Start runs
  int spareFd_ = -1;  // held open for turnAwayOne; used on the accept thread only
  std::mutex acceptedMutex_;
  std::vector<Accepted> accepted_;  // guarded by acceptedMutex_
};

// A new server: no listener, nobody waiting, no rooms, RoomCount 0.
std::unique_ptr<Server> NewServer();

// What follows "chess server" on the command line: the address (":8080" when
// none is given) and the fleet options, each set only when given.
struct ServerOptions {
  std::string Address = ":8080";
  std::string Node;
  std::string HealthAddress;
  bool ProxyProtocol = false;
  std::string Lobby;
  std::string RelayAddress;
  std::optional<std::chrono::milliseconds> OfferAfter;
  int MaxPerSource = 0;
  std::optional<std::chrono::seconds> AbandonAfter;
};

// Reads the words after "server": the first word that is not an option is the
// address, later ones are ignored (as they always were); the options are
// "--node NAME", "--health ADDR", "--proxy-protocol", "--lobby HOST:PORT" and
// "--relay HOST:PORT" and "--offer-after MS", and the limits "--max-per-source N"
// and "--abandon-after SECONDS", in any order and place (--lobby and --relay go
// together, and need --node: offers are told apart by node; --offer-after needs
// --lobby; --relay needs an address other nodes can dial, so not every
// interface). Fails with a one-line message for an
// unknown option, a missing or repeated value, or a node name that is not 1 to 32 letters, digits,
// '.', '_' or '-' (it goes into the MATCHED line, whose fields clients split at blanks).
Expected<ServerOptions> ParseServerArgs(const std::vector<std::string_view>& args);

}  // namespace chess
