// The game records' writer and the PGN of an ended room.
#include "server/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io.h"

namespace chess {

// The thread starts last, once the descriptor, path and print function are set, because run reads
// them without the mutex. If the open fails, the half-built recorder is destroyed here.
Expected<std::unique_ptr<Recorder>> Recorder::Open(const std::string& dir, const std::string& node,
                                                   std::function<void(std::string_view)> print) {
  std::unique_ptr<Recorder> r(new Recorder());
  r->node_ = node;
  r->path_ = dir + (dir.ends_with('/') ? "" : "/") + (node.empty() ? "games" : "games-" + node) +
             ".pgn";
  r->fd_ = ::open(r->path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (r->fd_ < 0) {
    return {nullptr, Error{"cannot write " + r->path_ + ": " + std::strerror(errno)}};
  }
  r->print_ = std::move(print);
  // The object stays where it is when the unique_ptr moves, so this pointer holds until the
  // destructor has joined the thread.
  Recorder* raw = r.get();
  r->thread_ = std::thread([raw] { raw->run(); });
  return {std::move(r), std::nullopt};
}

Recorder::~Recorder() {
  {
    // Set under the mutex, so the thread cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // A recorder whose file could not be opened has no thread and no file.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

// Ownership of `fds` passes to the recorder, so the caller must not close them.
void Recorder::add(std::string pgn, std::vector<int> fds, std::shared_ptr<const void> keep) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(pgn), std::move(fds), std::move(keep)});
  }
  wake_.notify_one();
}

void Recorder::run() {
  std::vector<Entry> batch;
  std::string text;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    // An empty queue after the wait means stopping. Records queued before the stop are written
    // first, as the wait also ends for them.
    if (queue_.empty()) return;
    // Swapping empties the queue in one step, so add can go on queuing while this batch is written
    // without the lock.
    batch.swap(queue_);
    lock.unlock();
    text.clear();
    for (const Entry& e : batch) text += e.Pgn;
    // A write cut short (a full disk) is taken back, so the records after it
    // still follow whole ones.
    const off_t before = ::lseek(fd_, 0, SEEK_END);
    int failed = 0;
    // EIO stands in when errno is 0, as a zero here would count the failed write as a success.
    if (!WriteAll(fd_, text)) failed = errno != 0 ? errno : EIO;
    if (failed == 0 && ::fdatasync(fd_) != 0) failed = errno;
    if (failed != 0) {
      // Also undoes a batch that was written but could not be synced. Skipped when lseek failed
      // and there is no offset to return to.
      if (before >= 0) (void)!::ftruncate(fd_, before);
      // The batch fails as a whole: three records in one write add 3, even if the first had
      // fitted.
      Failed.fetch_add(batch.size(), std::memory_order_relaxed);
      print_("[!] " + std::to_string(batch.size()) + " game record(s) not written: " + path_ +
             ": " + std::strerror(failed) + "\n");
    }
    for (Entry& e : batch) {
      for (int fd : e.Fds) {
        if (fd >= 0) ::close(fd);
      }
    }
    // Drops the `Keep` references before the mutex is taken again, so whatever their release
    // destroys does not run under the lock.
    batch.clear();
    lock.lock();
  }
}

// `game` matters just for GameOver; for the other endings the room's own reason decides.
std::string_view TerminationTag(RoomEnd end, EndReason game) {
  if (end == RoomEnd::GameOver) {
    if (game == EndReason::Time) return "time forfeit";
    if (game == EndReason::Abandonment) return "abandoned";
    return "normal";
  }
  return end == RoomEnd::ServerStopped || end == RoomEnd::Stopped ? "unterminated" : "abandoned";
}

std::string_view RoomEndText(RoomEnd end, EndReason game) {
  switch (end) {
    case RoomEnd::GameOver:
      return EndReasonText(game);
    case RoomEnd::PlayerLeft:
      return "a player left";
    case RoomEnd::LineCap:
      return "a line past the cap";
    case RoomEnd::Stalled:
      return "a player took nothing for the stall limit";
    case RoomEnd::Aborted:
      return "aborted before both sides had moved";
    case RoomEnd::Stopped:
      return "the room could not be watched";
    case RoomEnd::ServerStopped:
      return "the server stopped";
    case RoomEnd::None:
      break;
  }
  return "";
}

std::string RoomRecord(const GameRoom& room, const std::string& id, const std::string& node,
                       RoomEnd end) {
  const Game& game = room.Game;
  // The moves as played, from the initial position every room starts from.
  Expected<FenPosition> start = ParseFEN(InitialFEN);
  std::vector<Move> moves;
  if (start.ok() && game.Board.MoveHistory) {
    // Each input is parsed against the position it was played in, so the board advances move by
    // move. At the first that does not parse the replay stops and keeps the moves before it.
    Board b = start.Value.board;
    for (const std::string& input : *game.Board.MoveHistory) {
      const Expected<Move> m = b.ParseMove(input);
      if (!m.ok()) break;
      moves.push_back(m.Value);
      b.applyMove(m.Value);
    }
  }
  PgnTags tags;
  tags.Event = "chess server game";
  tags.Site = node.empty() ? "?" : node;
  tags.Date = PgnDate();
  tags.White = room.WhiteID;
  tags.Black = room.BlackID;
  tags.Extra = {{"Room", id},
                {"WhiteAddress", room.WhiteAddress.empty() ? "?" : room.WhiteAddress},
                {"BlackAddress", room.BlackAddress.empty() ? "?" : room.BlackAddress},
                {"TimeControl", TimeControlTag(room.Rules)},
                {"Termination", std::string(TerminationTag(end, game.End))}};
  // A room can end with its game unfinished, as when a player leaves; the result is then
  // GameOngoing.
  const GameResult result = game.Over ? game.Result : GameOngoing;
  Expected<std::string> pgn =
      WritePGN(tags, start.Value, moves, result, RoomEndText(end, game.End));
  // If the moves cannot be written, the record is made again without them, with the error message
  // in place of the ending's words, so the tags and result survive.
  return pgn.ok() ? pgn.Value : WritePGN(tags, start.Value, {}, result, pgn.Err->Message).Value;
}

}  // namespace chess
