// The lobby: greets a connection, reads its Hello line, and queues the player or
// pairs it with the one who waits.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "server/async.h"
#include "server/line_reader.h"
#include "server/listen.h"
#include "server/server.h"

namespace chess {

namespace {

// The lobby's writes are the first few hundred bytes ever written to a
// connection (greeting, refusal or WAITING, one MATCHED line, the opening
// board), far less than the smallest kernel send buffer, so on a non-blocking
// socket this write completes at once. That is what lets the lobby write while
// holding RoomMutex, which orders WAITING before a later MATCHED on the wire.
// Failures are not looked at: a peer that has gone is noticed by its reader.
void writeNow(asio::ip::tcp::socket& conn, std::string_view text) {
  asio::error_code ignored;
  asio::write(conn, asio::buffer(text), ignored);
}

void closeQuietly(asio::ip::tcp::socket& conn) {
  asio::error_code ignored;
  conn.close(ignored);
}

}  // namespace

asio::awaitable<void> Server::handleClient(asio::ip::tcp::socket conn,
                                           asio::ip::tcp::endpoint peer) {
  // Every notice to a waiting player would stall ~40 ms behind Nagle's
  // algorithm; and the reader and writeNow rely on non-blocking mode.
  asio::error_code ec;
  conn.set_option(asio::ip::tcp::no_delay(true), ec);
  conn.non_blocking(true, ec);

  // 1. Name the player after the next room's number.
  std::string playerID;
  {
    std::lock_guard lock(RoomMutex);
    playerID = "Player-" + std::to_string(RoomCount + 1);
  }
  print("[+] " + playerID + " connected (" + endpointText(peer) + ")\n");
  auto player = std::make_shared<Player>(Player{playerID, std::move(conn), {}});

  // 2. Greet, and read the one Hello line.
  writeNow(player->Conn, std::string(GreetingText) + "\n");
  LineReader reader;
  const std::optional<std::string> hello = co_await reader.readLine(player->Conn);
  if (!hello) {
    closeQuietly(player->Conn);
    co_return;
  }
  if (TrimSpace(*hello) != HelloWord) {
    writeNow(player->Conn, std::string(RefusalText) + "\n");
    closeQuietly(player->Conn);
    co_return;
  }
  // Whatever the client sent after Hello is its first input in the room.
  player->Unread = reader.takeUnread();

  // 3. Queue the player, or pair it with the one waiting. Everything up to the
  // room's start happens under RoomMutex (the writes complete at once, see
  // writeNow), so no other task sees a half-made room.
  std::unique_lock lock(RoomMutex);
  Waiting.push_back(player);
  auto opponent = std::find_if(Waiting.begin(), Waiting.end(),
                               [&](const std::shared_ptr<Player>& p) { return p != player; });
  if (opponent == Waiting.end()) {
    writeNow(player->Conn, std::string(WaitingWord) + "\n");
    // Printed before the lock goes, so that the console never shows this
    // player's room starting before the player waiting for it.
    print("  " + playerID + " waiting for opponent...\n");
    co_return;
  }

  std::shared_ptr<Player> black = *opponent;
  std::erase_if(Waiting,
                [&](const std::shared_ptr<Player>& p) { return p == black || p == player; });
  ++RoomCount;
  const std::string roomID = "game-" + std::to_string(RoomCount);
  auto room = std::make_shared<GameRoom>();
  room->White = player;
  room->Black = black;
  room->Game = NewGame();
  Rooms.emplace(roomID, room);

  writeNow(player->Conn, MatchedLine(roomID, colorName(White)));
  writeNow(black->Conn, MatchedLine(roomID, colorName(Black)));
  const std::string board = BoardBlock(room->Game.Render());
  writeNow(player->Conn, board);
  writeNow(black->Conn, board);

  // Both players have been told; the lock goes before the room starts, since
  // co_spawn may run the game loop at once on this thread, and a room that ends
  // at once (a QUIT already read) takes RoomMutex in finishRoom.
  lock.unlock();
  asio::co_spawn(asio::make_strand(*context_), gameLoop(room, roomID), failLoudly);
}

}  // namespace chess
