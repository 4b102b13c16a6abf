// The lobby: greets a connection, reads its Hello line, and queues the player or
// pairs it with the one who waits.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "server/async.h"
#include "server/line_reader.h"
#include "server/listen.h"
#include "server/proxy_header.h"
#include "server/room.h"
#include "server/server.h"
#include "server/shared_lobby.h"

namespace chess {

asio::awaitable<void> Server::handleClient(asio::ip::tcp::socket conn,
                                           asio::ip::tcp::endpoint peer) {
  // Every notice to a waiting player would stall ~40 ms behind Nagle's
  // algorithm; and the reader and writeNow rely on non-blocking mode.
  asio::error_code ec;
  conn.set_option(asio::ip::tcp::no_delay(true), ec);
  conn.non_blocking(true, ec);

  // The Hello deadline counts from the accept: a balancer's PROXY header comes
  // first and must not extend it.
  asio::steady_timer deadline(co_await asio::this_coro::executor, HelloTimeout);
  if (ProxyProtocol) {
    // The connection is the balancer's; the header names the player's own
    // address. Anything else is closed at once: such a node cannot tell its
    // players apart, and a connection straight past the balancer is a
    // configuration fault the operator should see (a bare probe that sends
    // nothing is not).
    auto headerRead = std::make_shared<bool>(false);
    deadline.async_wait([&conn, headerRead](const asio::error_code& ec) {
      asio::error_code ignored;
      if (!ec && !*headerRead) conn.cancel(ignored);
    });
    const ProxyHeader header = co_await readProxyHeader(conn);
    *headerRead = true;
    deadline.cancel();
    if (header.What != ProxyHeader::State::Complete) {
      if (!header.NothingSent) {
        print("[!] connection from " + endpointText(peer) + " closed: no valid PROXY header\n");
      }
      closeQuietly(conn);
      co_return;
    }
    if (header.Source) peer = *header.Source;
  }

  // 1. Name the player after the next room's number.
  const std::string node = Node.empty() ? "" : Node + "-";
  std::string playerID;
  {
    std::lock_guard lock(RoomMutex);
    playerID = node + "Player-" + std::to_string(RoomCount + 1);
  }
  print("[+] " + playerID + " connected (" + endpointText(peer) + ")\n");
  auto player = std::make_shared<Player>(Player{playerID, std::move(conn)});

  // 2. Greet, and read the one Hello line, which must come within
  // HelloTimeout: a connection that says nothing must not hold a descriptor
  // for free. When the deadline passes first, the read is cancelled and fails
  // like the read of a client that closed without a word. (The timer runs on
  // this task's strand; the flag tells it the line came in time.)
  writeNow(player->Conn, std::string(GreetingText) + "\n");
  auto helloRead = std::make_shared<bool>(false);
  deadline.async_wait([player, helloRead](const asio::error_code& ec) {
    asio::error_code ignored;
    if (!ec && !*helloRead) player->Conn.cancel(ignored);
  });
  // Only the Hello line is taken: what the client sent after it stays in the
  // connection, to be read by the room as the player's first lines.
  LineReader reader(LineReader::Leave::TheRestInTheConnection);
  const std::optional<std::string> hello = co_await reader.readLine(player->Conn);
  *helloRead = true;
  deadline.cancel();
  if (!hello) {
    closeQuietly(player->Conn);
    co_return;
  }
  if (TrimSpace(*hello) != HelloWord) {
    writeNow(player->Conn, std::string(RefusalText) + "\n");
    closeQuietly(player->Conn);
    co_return;
  }

  // 3. Queue the player, or pair it with the one waiting. Everything up to the
  // room's start happens under RoomMutex (the writes complete at once, see
  // writeNow), so no other task sees a half-made room.
  After after;
  {
    std::lock_guard lock(RoomMutex);
    arrive(Arrival{player, false}, true, after);
  }
  // Rooms start once the lock has gone: the hand-over to a room thread takes
  // locks of its own, and a room that ends at once (a QUIT already read) takes
  // RoomMutex on its thread.
  for (auto& f : after) f();
}

void Server::arrive(Arrival a, bool mayClaim, After& after) {
  const std::shared_ptr<Player>& player = a.Who;
  // A draining node pairs nobody; the listener is already closed, so this is
  // only a player who connected just before.
  if (draining_) {
    closeQuietly(player->Conn);
    return;
  }
  // Nobody is paired with a ghost, on either side: a newcomer whose stream
  // has already ended (it said HELLO and closed or reset) is dropped here,
  // without waiting and without taking its lines, and whoever waits keeps
  // waiting. A stream of such newcomers would otherwise be paired with every
  // honest player who waits, each room ending as soon as it starts.
  if (hasEnded(player->Conn)) {
    closeQuietly(player->Conn);
    return;
  }
  // While the lobby thread decides about the waiting player (an offer being
  // made or taken back), the newcomer is held, and comes back here after.
  if (offerState_ == OfferState::Asking || offerState_ == OfferState::Withdrawing) {
    pending_.push_back(std::move(a));
    return;
  }
  // Nobody is paired with a ghost: a waiting player whose connection has
  // ended is dropped, and the newcomer waits in its place. An offer of it is
  // taken back, so that no other node claims it.
  std::erase_if(Waiting, [&](const std::shared_ptr<Player>& waiting) {
    if (!hasEnded(waiting->Conn)) return false;
    closeQuietly(waiting->Conn);
    if (offerState_ == OfferState::Offered) withdrawQuietly(offerID_);
    offerState_ = OfferState::Local;
    return true;
  });
  if (!Waiting.empty()) {
    if (offerState_ == OfferState::Offered) {
      // The waiting player is offered: it is ours again only if the offer can
      // be taken back before another node claims it.
      offerState_ = OfferState::Withdrawing;
      pending_.push_back(std::move(a));
      const std::string id = offerID_;
      const std::shared_ptr<Player> waiter = Waiting.front();
      postLobby([this, id, waiter] {
        const Expected<bool> withdrawn = shared_->Withdraw(id);
        noteLobby(withdrawn.Err);
        if (withdrawn.ok()) std::erase(liveOffers_, id);
        asio::post(*context_, [this, id, waiter, withdrawn] {
          After after;
          {
            std::lock_guard lock(RoomMutex);
            offerState_ = OfferState::Local;
            if (!Waiting.empty() && Waiting.front() == waiter && !withdrawn.Value) {
              // Claimed (or unknown, with the lobby gone): the claiming node's
              // relay is on its way for this player.
              claimed_[id] = Claimed{waiter, std::chrono::steady_clock::now()};
              Waiting.erase(Waiting.begin());
            }
            resolvePending(after);
          }
          for (auto& f : after) f();
        });
      });
      return;
    }
    std::shared_ptr<Player> black = Waiting.front();
    Waiting.clear();
    offerState_ = OfferState::Local;
    startRoom(player, black, after);
    return;
  }

  // Nobody waits here: a partner waiting on another node comes first.
  if (mayClaim && usesLobby() && lobbyUp_.load()) {
    const std::string own = Node + "/";
    postLobby([this, a, own] {
      const Expected<std::optional<LobbyOffer>> got = shared_->Claim(own);
      noteLobby(got.Err);
      asio::post(*context_, [this, a, got] {
        if (got.ok() && got.Value) {
          asio::co_spawn(asio::make_strand(*context_),
                         relayTo(a.Who, got.Value->ID, got.Value->RelayAddress, a.ToldWaiting),
                         failLoudly);
          return;
        }
        After after;
        {
          std::lock_guard lock(RoomMutex);
          arrive(a, false, after);
        }
        for (auto& f : after) f();
      });
    });
    return;
  }

  Waiting.push_back(player);
  offerState_ = OfferState::Local;
  if (!a.ToldWaiting) {
    writeNow(player->Conn, std::string(WaitingWord) + "\n");
    // Printed before the lock goes, so that the console never shows this
    // player's room starting before the player waiting for it.
    print("  " + player->ID + " waiting for opponent...\n");
  }
  if (usesLobby()) askLater(player);
}

void Server::startRoom(std::shared_ptr<Player> white, std::shared_ptr<Player> black, After& after) {
  const std::string node = Node.empty() ? "" : Node + "-";
  ++RoomCount;
  const std::string roomID = node + "game-" + std::to_string(RoomCount);
  auto room = std::make_shared<GameRoom>();
  room->White = std::move(white);
  room->Black = std::move(black);
  room->Game = NewGame();
  Rooms.emplace(roomID, room);

  writeNow(room->White->Conn, MatchedLine(roomID, colorName(White)));
  writeNow(room->Black->Conn, MatchedLine(roomID, colorName(Black)));
  const std::string board = BoardBlock(room->Game.Render());
  writeNow(room->White->Conn, board);
  writeNow(room->Black->Conn, board);
  // The connections leave the pool's reactor for the room thread's.
  after.push_back([this, room, roomID] {
    asio::error_code ignored;
    const int whiteFd = room->White->Conn.release(ignored);
    const int blackFd = room->Black->Conn.release(ignored);
    roomThreads_->start(room, roomID, whiteFd, blackFd);
  });
}

void Server::resolvePending(After& after) {
  std::vector<Arrival> held;
  held.swap(pending_);
  for (Arrival& a : held) arrive(std::move(a), true, after);
}

}  // namespace chess
