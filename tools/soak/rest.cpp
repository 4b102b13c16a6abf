// chess-soak's server at rest: no room left, and a status report that
// tells the truth.
#include <chrono>
#include <thread>

#include "game/game.h"
#include "protocol/protocol.h"
#include "tools/soak/soak.h"

namespace chess::soak {

using tools::Conn;
using tools::ServerProcess;
using namespace std::chrono_literals;

bool Quiesce(ServerProcess& server, int port) {
  // One deadline serves both waits for empty rooms; the second gets only what the first left of
  // the 30 seconds.
  const auto deadline = tools::Clock::now() + 30s;
  const auto noRooms = [&] {
    while (tools::Clock::now() < deadline) {
      const std::optional<ServerProcess::Status> s = server.AskStatus();
      if (!s) return false;  // the console does not answer
      if (s->active == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  if (!noRooms()) return false;
  // Each round that is matched uses up one leftover waiter: with three of them, the fourth
  // connection is the first to read WAITING. If all 20 rounds are matched, the final status
  // decides.
  for (int attempt = 0; attempt < 20; ++attempt) {
    Conn q(port);
    q.Send("HELLO\n");
    q.ReadLine();
    const std::string line = q.ReadLine();
    if (line.starts_with("MATCHED ")) continue;  // a dead waiter; that room ends at once
    if (line != "WAITING\n") return false;
    // Now q itself is waiting, and closing it alone would leave a new dead waiter. Pairing it with
    // r takes it off the list, and the room ends when both close.
    Conn r(port);
    r.Send("HELLO\n");
    r.ReadLine();
    r.ReadLine();
    q.Close();
    r.Close();
    break;
  }
  if (!noRooms()) return false;
  // The wait above looks only at active rooms, so the waiting list needs its own check here.
  const std::optional<ServerProcess::Status> s = server.AskStatus();
  return s && s->active == 0 && s->waiting == 0;
}

bool CheckStatusCounts(ServerProcess& server, int port, std::string& detail) {
  // The first to connect is taken to be Black, and its second line is read before White connects,
  // so the order is settled. Someone already waiting would be paired with it instead; the server
  // must be at rest first.
  Conn black(port);
  black.Send("HELLO\n");
  black.ReadLine();
  black.ReadLine();
  Conn white(port);
  white.Send("HELLO\n");
  white.ReadLine();
  white.ReadLine();
  chess::Game g = chess::NewGame();
  const std::string opening = chess::BoardBlock(g.Render());
  white.Read(opening.size());
  black.Read(opening.size());
  // Reading the block on both sides after each move makes sure the server has played it before the
  // next move or the status request. Two plies complete move 1, hence "(move 2)" below.
  for (const char* move : {"e2e4", "e7e5"}) {
    (g.Turn == chess::White ? white : black).Send(std::string(move) + "\n");
    g.MakeMove(move);
    const std::string block = chess::BoardBlock(g.Render());
    white.Read(block.size());
    black.Read(block.size());
  }
  Conn waiter(port);
  waiter.Send("HELLO\n");
  waiter.ReadLine();
  const bool waits = waiter.ReadLine() == "WAITING\n";
  const std::optional<ServerProcess::Status> s = server.AskStatus();
  bool ok = waits && s && s->active == 1 && s->waiting == 1 && s->roomLines.size() == 1 &&
            s->roomLines[0].ends_with(" (move 2)") && s->roomLines[0].starts_with("  Player-");
  detail = !s ? "no status report"
              : "Active games: " + std::to_string(s->active) +
                    " | Waiting: " + std::to_string(s->waiting) +
                    (s->roomLines.empty() ? "" : "; " + s->roomLines[0]);
  // Take it all down: the waiter gets a partner, everything closes.
  Conn partner(port);
  // Without a partner the waiter would close while still listed and remain as a dead waiter.
  partner.Send("HELLO\n");
  partner.ReadLine();
  partner.ReadLine();
  return ok;
}

}  // namespace chess::soak
