// Game records: every room that ends is appended as PGN to one file of a
// directory, on disk (fsync'ed) before the room's connections close, so a
// node killed right after a game ends loses nothing of it. Private to server/.
//
// Thread rules: add may be called from any thread (the room threads do); the
// writing is done by the recorder's own thread, so that a room thread never
// waits for the disk while its other rooms play. Each wake of that thread
// writes everything handed over since the last in one write and one fsync: a
// thousand games that end at once cost a few syncs, not a thousand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "server/room.h"

namespace chess {

class Recorder {
 public:
  // Opens DIR/games.pgn for appending (games-NODE.pgn on a fleet node, so
  // that nodes sharing a directory never write one file), creating it. Fails
  // with "cannot write DIR/games.pgn: Permission denied". `print` takes the
  // console line of a write that failed.
  static Expected<std::unique_ptr<Recorder>> Open(const std::string& dir, const std::string& node,
                                                  std::function<void(std::string_view)> print);
  // Writes what was handed over, then stops.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Appends `pgn`; once it is on disk (or its write failed) closes `fds` and
  // lets `keep` go.
  void add(std::string pgn, std::vector<int> fds, std::shared_ptr<const void> keep);

  const std::string& path() const { return path_; }
  const std::string& node() const { return node_; }
  // Records whose write failed (disk full, an I/O error): play went on.
  std::atomic<std::uint64_t> Failed{0};

 private:
  struct Entry {
    std::string Pgn;
    std::vector<int> Fds;
    std::shared_ptr<const void> Keep;
  };
  Recorder() = default;
  void run();

  std::string path_;
  std::string node_;
  int fd_ = -1;
  std::function<void(std::string_view)> print_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> queue_;  // guarded by mutex_
  bool stopping_ = false;     // guarded by mutex_
  std::thread thread_;
};

// How a room ended, as its record says: PGN's Termination tag ("normal",
// "time forfeit", "abandoned", "unterminated") and the words of its comment
// ("checkmate", "resignation", "a player left", "the server stopped", ...).
std::string_view TerminationTag(RoomEnd end, EndReason game);
std::string_view RoomEndText(RoomEnd end, EndReason game);

// The PGN record of a room `id` that ended for `end`, played on `node`.
std::string RoomRecord(const GameRoom& room, const std::string& id, const std::string& node,
                       RoomEnd end);

}  // namespace chess
