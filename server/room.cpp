// A room's game: the game loop that referees, the two line forwarders that read
// the players, and the room's end.
#include <asio/co_spawn.hpp>
#include <chrono>

#include "server/async.h"
#include "server/line_reader.h"
#include "server/room_queue.h"
#include "server/server.h"

namespace chess {

namespace {

// One whole message in one write. Most messages fit the kernel's send buffer at
// once; only the rest waits for the player to read. That wait is the room's
// backpressure (a client that stops reading stalls its own room, never the
// server's memory), and it is bounded twice: the end of the room cancels it
// (gameLoop has doneCh cancel both connections), and a player that takes no
// byte for `stallLimit` is treated as gone, ending the room as a disconnect
// would. Once the room is ending nothing waits: what the kernel takes at once
// is all that goes. Other failures are not looked at; the player's forwarder
// notices a peer that has gone.
asio::awaitable<void> writeAll(asio::ip::tcp::socket& conn, std::string_view text,
                               const std::shared_ptr<RoomChannels>& channels,
                               std::chrono::milliseconds stallLimit) {
  auto lastProgress = std::chrono::steady_clock::now();
  for (;;) {
    asio::error_code ec;
    const std::size_t sent = conn.write_some(asio::buffer(text), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return;
    text.remove_prefix(sent);
    if (text.empty() || channels->doneCh.raised()) co_return;
    if (sent > 0) lastProgress = std::chrono::steady_clock::now();

    // Until the player reads, the room ends, or the stall deadline passes.
    const std::uint64_t wait = ++channels->writeWaits;
    channels->writeTimer.expires_at(lastProgress + stallLimit);
    channels->writeTimer.async_wait([channels, wait](const asio::error_code& timerError) {
      if (!timerError && channels->writeWaits == wait) channels->doneCh.raise();
    });
    auto [waitError] = co_await conn.async_wait(asio::ip::tcp::socket::wait_write, asTuple);
    ++channels->writeWaits;  // this wait's timer, should it still fire, does nothing
    channels->writeTimer.cancel();
    if (waitError) co_return;  // cancelled because the room ends, or a failed connection
  }
}

// What the game loop needs to know before it waits for a line.
struct WhoseTurn {
  std::int64_t Side = White;
  bool Over = false;
};

WhoseTurn look(GameRoom& room) {
  std::lock_guard lock(room.Mutex);
  return {room.Game.Turn, room.Game.Over};
}

// What one line did to the room's game: refused with a reason, or played,
// with the side now to move, whether the game is over, and the Board block to
// send to both. All of it under one hold of the room's Mutex.
struct Outcome {
  std::optional<Error> Refusal;
  std::int64_t ToMove = White;
  bool Over = false;
  std::string Block;
};

Outcome play(GameRoom& room, const std::string& line) {
  std::lock_guard lock(room.Mutex);
  Expected<std::string> played = room.Game.MakeMove(line);
  if (!played.ok()) return {std::move(played.Err), room.Game.Turn, room.Game.Over, {}};
  return {std::nullopt, room.Game.Turn, room.Game.Over, BoardBlock(room.Game.Render())};
}

std::string finalBlock(GameRoom& room) {
  std::lock_guard lock(room.Mutex);
  return BoardBlock(room.Game.Render());
}

}  // namespace

asio::awaitable<void> Server::gameLoop(std::shared_ptr<GameRoom> room, std::string roomID) {
  // Start: the announcement, the channels, and the forwarders on this strand.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  print("[=] Game: " + room->White->ID + " (W) vs " + room->Black->ID + " (B)\n");
  auto channels = std::make_shared<RoomChannels>(strand);
  // The moment the room must end, no player who does not read may keep it
  // waiting: whatever is pending on either connection is cancelled (the
  // forwarders then stop as they would at the close).
  channels->doneCh.onRaise([room] {
    asio::error_code ignored;
    room->White->Conn.cancel(ignored);
    room->Black->Conn.cancel(ignored);
  });
  asio::co_spawn(strand, forwardLines(room, White, channels), failLoudly);
  asio::co_spawn(strand, forwardLines(room, Black, channels), failLoudly);
  const DoneSignal& done = channels->doneCh;

  // Each pass plays at most one line of the side to move, until the room must
  // end. A game found over at the top of a pass was resigned (a move that ends
  // the game ends the loop itself): both players get its final board. A
  // resignation also raises doneCh, which is why the game is looked at first.
  for (;;) {
    const WhoseTurn now = look(*room);
    if (now.Over) {
      co_await sendBoard(*room, channels, finalBlock(*room));
      break;
    }
    if (done.raised()) break;

    // The mover's next line, or the end; the other side's lines wait.
    LineQueue& queue = now.Side == White ? channels->whiteCh : channels->blackCh;
    const Receipt next = co_await queue.receiveOrDone(done);
    if (next.What != Receipt::Line) continue;  // the room ends: the top says how

    const Outcome outcome = play(*room, next.Text);
    if (outcome.Refusal) {
      // The mover alone hears why, and is still to move.
      Player& mover = now.Side == White ? *room->White : *room->Black;
      co_await writeAll(mover.Conn, ErrorLine(outcome.Refusal->Message), channels,
                        WriteStallTimeout);
      continue;
    }
    // Played: the operator's record, then the board to both.
    print("  " + next.Text + ": " + colorName(outcome.ToMove) + " to move\n");
    co_await sendBoard(*room, channels, outcome.Block);
    if (outcome.Over) break;
  }
  finishRoom(room, roomID);
  // Releases a forwarder that waits to hand over a line.
  channels->doneCh.raise();
}

asio::awaitable<void> Server::forwardLines(std::shared_ptr<GameRoom> room, std::int64_t side,
                                           std::shared_ptr<RoomChannels> channels) {
  Player& player = side == White ? *room->White : *room->Black;
  LineQueue& queue = side == White ? channels->whiteCh : channels->blackCh;
  LineReader reader;
  for (;;) {
    const std::optional<std::string> line = co_await reader.readLine(player.Conn);
    if (!line) break;  // gone, failed, over-long, or closed by finishRoom
    const std::string_view text = TrimSpace(*line);
    if (text == ResignWord) {
      std::lock_guard lock(room->Mutex);
      // A game just ended on the board keeps its result.
      if (!room->Game.Over) {
        room->Game.Over = true;
        room->Game.Result = side == White ? BlackWins : WhiteWins;
      }
      break;
    }
    if (text == QuitWord) break;
    // Waits while the queue is full, reading nothing more meanwhile.
    // (The result is stored before the test: g++ 12 miscompiles a co_await used
    // directly as a condition when the awaited coroutine completes at once.)
    const bool queued = co_await queue.send(std::string(text), channels->doneCh);
    if (!queued) break;
  }
  channels->doneCh.raise();
  queue.close();
}

asio::awaitable<void> Server::sendBoard(GameRoom& room,
                                        const std::shared_ptr<RoomChannels>& channels,
                                        std::string_view block) {
  co_await writeAll(room.White->Conn, block, channels, WriteStallTimeout);
  co_await writeAll(room.Black->Conn, block, channels, WriteStallTimeout);
}

void Server::finishRoom(const std::shared_ptr<GameRoom>& room, const std::string& roomID) {
  {
    std::lock_guard lock(RoomMutex);
    Rooms.erase(roomID);
  }
  asio::error_code ignored;
  room->White->Conn.close(ignored);
  room->Black->Conn.close(ignored);
  print("[=] Game ended: " + room->White->ID + " vs " + room->Black->ID + "\n");
}

}  // namespace chess
