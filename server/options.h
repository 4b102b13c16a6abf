// How a server is set up: its options, read from the command line or filled in
// by a program that embeds the server, and the parser of "chess server"'s
// words. A Server copies its options once, at construction, and never changes
// them. Plain values: safe to share between threads once made.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/room.h"

namespace chess {

struct ServerOptions {
  // Where players connect ("host:port", ":port", "[v6]:port").
  std::string Address = ":8080";

  // Running as one node of a fleet behind a load balancer. All off by default,
  // and then the server is exactly the single server. Node: prefixes this
  // node's room IDs ("n1-game-3") and player names ("n1-Player-3"), so that
  // rooms and players of different nodes can be told apart. HealthAddress:
  // where a health listener answers every connection with one status line and
  // closes it. ProxyProtocol: every connection starts with a PROXY protocol
  // header (version 1 or 2) naming the real peer.
  std::string Node;
  std::string HealthAddress;
  bool ProxyProtocol = false;
  // The shared lobby of a fleet (both set, or neither). Lobby: the Redis
  // server's HOST:PORT. RelayAddress: where this node listens for the other
  // nodes' relayed players; its host is what the other nodes connect to, so it
  // names this machine's fleet-side address, never a public one. OfferAfter:
  // how long a player waits alone before it is offered to the other nodes. At
  // once when unset: the fleet then pairs like one node (a newcomer here still
  // takes a player waiting here first, by taking its offer back); a longer
  // time pairs more players within their own node, so fewer are relayed, at
  // the cost of that time in every wait across nodes (measured with
  // bench/fleet.sh: 150 ms made the median wait at 10 arrivals/s 152 ms, against
  // 1 ms on one node).
  std::string Lobby;
  std::string RelayAddress;
  // Who this node is to the lobby's Redis (AUTH, when a password is set): an
  // ACL user (--lobby-user) and the password read from the file or variable
  // that --lobby-password-file or --lobby-password-env named.
  std::string LobbyUser;
  std::string LobbyPassword;
  std::optional<std::chrono::milliseconds> OfferAfter;

  // Limits a server facing the internet may choose; both off by default, and
  // then nothing changes. MaxPerSource: how many connections one address may
  // hold at once (the address a PROXY header names, with ProxyProtocol); one
  // more is closed before its greeting. 0: no cap. AbandonAfter: how long the
  // side to move may send nothing before it has abandoned the game (it loses;
  // before both sides have moved, the room is aborted). 0: never.
  int MaxPerSource = 0;
  std::chrono::milliseconds AbandonAfter{0};

  // Where every game that ends is appended as PGN, to one file per node
  // (NODE.pgn, or games.pgn), on disk before the room's connections close.
  // Off when empty.
  std::string RecordDir;

  // The banner's "Listening on" and "Health on" lines show the port the
  // system chose when the address asks for port 0 ("Listening on
  // 127.0.0.1:43125"), instead of the address as typed.
  bool ShowPort = false;

  // What every room plays by (--clock MINUTES+INCREMENT, --draw-rules; see
  // RoomRules), and Record (--record DIR): the directory each ended room's
  // game is appended to as PGN; empty for none.
  RoomRules Rules;
  std::string Record;

  // Limits that keep one peer from holding the server's resources for free,
  // not on the command line; tests shorten them. HelloTimeout: how long a new
  // connection may take to send its Hello line (a person typing it into a line
  // tool has ample time). WriteStallTimeout: how long a write to a player may
  // wait without the player taking a single byte before the player counts as
  // gone. PairingGrace: how long a player who has said HELLO waits before it
  // is queued or paired, so that a connection reset right after its HELLO is
  // seen to have ended (a few milliseconds: nobody notices them).
  // RelayLineTimeout and MaxPendingRelays: how long a connection to the relay
  // listener may take to send its RELAY line, and how many may be at that
  // stage at once (one more is closed at once), so that a relay port exposed
  // by mistake cannot take the node's descriptors.
  std::chrono::milliseconds HelloTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds WriteStallTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds PairingGrace{5};
  // DrainOffer: how long a draining fleet node offers its waiting player to
  // the other nodes before it lets the player go (tests lengthen it, so that
  // a slow host never turns their pairing into a timeout).
  std::chrono::milliseconds DrainOffer = std::chrono::seconds(1);
  std::chrono::milliseconds RelayLineTimeout = std::chrono::seconds(2);
  int MaxPendingRelays = 64;

  // The size of the pool of threads, and the number of room threads (0: one
  // per core available to the process, at least two).
  int Threads = 0;
};

// What tests put in place of the process's console. ConsoleInput: the
// descriptor the console reads (standard input by default). ConsoleOutput:
// receives every console line, one call per line, never two calls at once, on
// the console writer's thread (standard output when empty).
struct ServerTestHooks {
  int ConsoleInput = 0;
  std::function<void(std::string_view)> ConsoleOutput;
};

// Reads the words after "server": the first word that is not an option is the
// address, later ones are ignored (as they always were); the options are
// "--node NAME", "--health ADDR", "--proxy-protocol", "--lobby HOST:PORT" and
// "--relay HOST:PORT" and "--offer-after MS", and the limits "--max-per-source N"
// and "--abandon-after SECONDS", and "--show-port", and "--record DIR", and the lobby's credentials
// "--lobby-password-file PATH" or "--lobby-password-env VAR" (read here: a
// file that cannot be read, an empty password or a variable not set fails) and
// "--lobby-user NAME", in any order and place (--lobby and --relay go
// together, and need --node: offers are told apart by node; --offer-after needs
// --lobby; --relay needs an address other nodes can dial, so not every
// interface). Fails with a one-line message for an unknown option, a missing
// or repeated value, or a node name that is not 1 to 32 letters, digits, '.',
// '_' or '-' (it goes into the MATCHED line, whose fields clients split at
// blanks). What is not given keeps ServerOptions' default.
Expected<ServerOptions> ParseServerArgs(const std::vector<std::string_view>& args);

}  // namespace chess
