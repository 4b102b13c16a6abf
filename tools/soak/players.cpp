// chess-soak's players: whole games, every Board block checked byte for byte.
#include <string>

#include "game/game.h"
#include "protocol/protocol.h"
#include "tools/soak/soak.h"

namespace chess::soak {

namespace {

using tools::Conn;

// Plays one session: handshake, pairing, and the room's game to its end.
Outcome playOnce(Soak& soak, int port, const std::atomic<bool>& stop, std::string& roomOut,
                 std::int64_t& colourOut) {
  Conn c(port);
  if (!c.Ok()) return Outcome::Failed;
  c.Send("HELLO\n");
  if (c.ReadLine() != tools::Greeting()) {
    soak.failures.Add("player: no greeting");
    return Outcome::Failed;
  }
  std::string line = c.ReadLine(1000);
  // Only silence on an open connection is reported here; if the server closed instead, the empty
  // line fails the MATCHED check below.
  if (line.empty() && c.TimedOut() && !c.Ended()) {
    soak.failures.Add("player: no answer to HELLO");
    return Outcome::Failed;
  }
  if (line == "WAITING\n") {
    // Paired by whoever comes next; give up once the storm is over.
    for (;;) {
      // Short reads let the loop notice the stop flag, which is looked at only after an empty one:
      // a match that arrives late is still played.
      line = c.ReadLine(500);
      if (!line.empty() || c.Ended()) break;
      if (stop) return Outcome::Unpaired;
    }
  }
  // "MATCHED game-N COLOUR\n".
  const std::string prefix = std::string(chess::MatchedWord) + " ";
  // In "MATCHED game-7 WHITE\n" the prefix is 8 long and the last blank is at 14, so the room is
  // the 6 characters from 8 and the colour the 21 - 14 - 2 = 5 after the blank. A blank at or
  // before 8 would mean an empty room name.
  const std::size_t blank = line.rfind(' ');
  if (!line.starts_with(prefix) || blank <= prefix.size() || !line.ends_with("\n")) {
    soak.failures.Add("player: expected MATCHED, got " + line.substr(0, 100));
    return Outcome::Failed;
  }
  const std::string roomID = line.substr(prefix.size(), blank - prefix.size());
  const std::string colour = line.substr(blank + 1, line.size() - blank - 2);
  if (colour != "WHITE" && colour != "BLACK") {
    soak.failures.Add("player: bad colour in " + line);
    return Outcome::Failed;
  }
  const std::int64_t me = colour == "WHITE" ? chess::White : chess::Black;
  // Set only once room and colour are both valid; a session that fails earlier leaves the name
  // empty and PlayerThread records no room for it.
  roomOut = roomID;
  colourOut = me;

  chess::Game g = chess::NewGame();
  std::string want = chess::BoardBlock(g.Render());
  std::string got = c.Read(want.size());
  if (got != want) {
    soak.failures.Add("player in " + roomID + ": wrong opening block");
    return Outcome::Failed;
  }
  for (int ply = 0;; ++ply) {
    // The choice depends on room, position and ply, not on our colour, so two of our players in
    // one room work out the same move. Only the side to move sends it; the other already knows
    // which block to expect.
    const std::string move = tools::ChosenMove(roomID, g, ply);
    if (g.Turn == me) {
      c.Send(move + "\n");
      ++soak.players.moves;
    }
    if (move == chess::ResignWord) {
      // The room ends; the last block, if any, shows the resignation.
      if (const std::optional<std::string> wrong = tools::CheckResignedClose(c, g)) {
        soak.failures.Add("player in " + roomID + ": " + *wrong);
        return Outcome::Failed;
      }
      return Outcome::Finished;
    }
    if (!g.MakeMove(move).ok()) {
      soak.failures.Add("player in " + roomID + ": chose an illegal move " + move);
      return Outcome::Failed;
    }
    want = chess::BoardBlock(g.Render());
    got = c.Read(want.size());
    // Only a block missing altogether counts as cut; part of a block followed by the end is a
    // failure.
    if (got != want) {
      // The opponent may be a broken client that left: then the stream ends
      // where the previous block did.
      if (got.empty() && c.Ended()) return Outcome::Cut;
      soak.failures.Add("player in " + roomID + " (" + colour + "): after " + move + " got " +
                        got.substr(0, 200) + (c.TimedOut() ? " (timed out)" : ""));
      return Outcome::Failed;
    }
    if (g.Over) {
      std::string rest;
      if (!c.ReadToClose(rest) || !rest.empty()) {
        soak.failures.Add("player in " + roomID + ": not closed after the end of the game");
        return Outcome::Failed;
      }
      return Outcome::Finished;
    }
  }
}

}  // namespace

void PlayerThread(Soak& soak, int port, const std::atomic<bool>& stop) {
  while (!stop) {
    std::string roomID;
    std::int64_t colour = 0;
    // The stop flag is not passed down into a running game, so a session already paired plays on
    // to its end after the storm stops.
    const Outcome o = playOnce(soak, port, stop, roomID, colour);
    ++soak.players.sessions;
    if (o == Outcome::Finished) ++soak.players.finished;
    if (o == Outcome::Cut) ++soak.players.cut;
    if (o == Outcome::Unpaired) ++soak.players.unpaired;
    if (roomID.empty()) continue;
    // Held until the outcome is stored, since both players of a room may arrive here at once.
    // Failures::Add takes its own mutex inside this one, so never take them the other way round.
    std::lock_guard lock(soak.roomsMutex);
    RoomRecord& r = soak.rooms[roomID];
    std::optional<Outcome>& side = colour == chess::White ? r.white : r.black;
    if (side)
      soak.failures.Add("two of our players were given " + roomID + " with the same colour");
    side = o;
  }
}

void Soak::ResetCounts() {
  {
    std::lock_guard lock(roomsMutex);
    rooms.clear();
  }
  // These are zeroed one at a time, outside the lock, so the result is a clean start only while no
  // player or faulter thread is running.
  for (auto& n : faultCounts) n = 0;
  players.sessions = players.finished = players.cut = players.unpaired = players.moves = 0;
}

}  // namespace chess::soak
