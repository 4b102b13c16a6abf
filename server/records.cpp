// The server's game records: PGN appended to one file per node.
#include "server/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io.h"

namespace chess {

std::string_view GameEndingText(GameEnding how) {
  switch (how) {
    case GameEnding::Checkmate: return "checkmate";
    case GameEnding::Stalemate: return "stalemate";
    case GameEnding::Resignation: return "resignation";
    case GameEnding::Time: return "time";
    case GameEnding::Abandonment: return "abandonment";
    case GameEnding::Repetition: return "threefold repetition";
    case GameEnding::FiftyMoves: return "fifty-move rule";
    case GameEnding::Material: return "insufficient material";
    case GameEnding::Agreement: return "agreement";
    case GameEnding::PlayerLeft: return "player left";
    case GameEnding::ServerStopped: return "server stopped";
  }
  return "";
}

std::string_view PgnTermination(GameEnding how) {
  switch (how) {
    case GameEnding::Time: return "time forfeit";
    case GameEnding::Abandonment:
    case GameEnding::PlayerLeft: return "abandoned";
    case GameEnding::ServerStopped: return "unterminated";
    default: return "normal";
  }
}

GameEnding EndingOf(const Game& game, bool stopping) {
  if (!game.Over) return stopping ? GameEnding::ServerStopped : GameEnding::PlayerLeft;
  if (game.Result == Draw) return GameEnding::Stalemate;
  const bool mated = game.Board.isInCheck(game.Turn) && !game.Board.hasLegalMove(game.Turn);
  return mated ? GameEnding::Checkmate : GameEnding::Resignation;
}

Expected<std::string> FinishedGamePGN(const FinishedGame& game) {
  FenPosition start;
  start.board = NewBoard();
  std::vector<Move> moves;
  moves.reserve(game.Moves.size());
  for (std::size_t i = 0; i < game.Moves.size(); ++i) {
    const Expected<Move> m = start.board.ParseMove(game.Moves[i]);
    if (!m.ok()) {
      return {{}, Error{"move " + std::to_string(i + 1) + " is not legal: " + game.Moves[i]}};
    }
    moves.push_back(m.Value);
  }
  auto known = [](const std::string& s) { return s.empty() ? std::string("?") : s; };
  PgnTags tags;
  tags.Event = "chess server";
  tags.Site = known(game.Site);
  tags.Date = game.Date.empty() ? PgnDate() : game.Date;
  tags.Round = "-";
  tags.White = known(game.White);
  tags.Black = known(game.Black);
  tags.Extra = {
      {"Room", known(game.Room)},
      {"WhiteAddress", known(game.WhiteAddress)},
      {"BlackAddress", known(game.BlackAddress)},
      {"TimeControl", game.TimeControl.empty() ? std::string("-") : game.TimeControl},
      {"Termination", std::string(PgnTermination(game.How))},
      {"Ending", std::string(GameEndingText(game.How))},
  };
  return WritePGN(tags, start, moves, game.Result);
}

GameRecords::~GameRecords() {
  if (Fd >= 0) ::close(Fd);
}

Expected<std::unique_ptr<GameRecords>> OpenGameRecords(const std::string& dir,
                                                       const std::string& node) {
  auto records = std::make_unique<GameRecords>();
  records->Path = dir + "/" + (node.empty() ? std::string("games") : node) + ".pgn";
  records->Fd = ::open(records->Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (records->Fd < 0) {
    return {{}, Error{"cannot write game records to " + records->Path + ": " +
                      std::strerror(errno)}};
  }
  return {std::move(records), std::nullopt};
}

std::optional<Error> AppendGameRecord(GameRecords& records, const FinishedGame& game) {
  const Expected<std::string> pgn = FinishedGamePGN(game);
  int err = 0;
  std::uint64_t mine = 0;
  if (!pgn.ok()) {
    err = EINVAL;
  } else {
    std::lock_guard lock(records.WriteMutex);
    // Where the file ends now: a record cut short goes back to it, so that the
    // records before stay readable.
    struct stat before {};
    const bool sized = ::fstat(records.Fd, &before) == 0 && S_ISREG(before.st_mode);
    errno = 0;
    if (!WriteAll(records.Fd, pgn.Value)) err = errno != 0 ? errno : EIO;
    if (err != 0 && sized) (void)!::ftruncate(records.Fd, before.st_size);
    if (err == 0) mine = ++records.Appended;
  }
  if (err == 0) {
    // The data and the file's new length, which is what a reader after a
    // crash needs; unless an fdatasync begun after this write has done it.
    std::lock_guard lock(records.SyncMutex);
    if (records.Synced < mine) {
      std::uint64_t covered = 0;
      {
        std::lock_guard written(records.WriteMutex);
        covered = records.Appended;
      }
      if (::fdatasync(records.Fd) == 0 || errno == EINVAL) {
        records.Synced = covered;
      } else {
        err = errno;
      }
    }
  }
  if (err != 0) {
    records.WritesFailed.fetch_add(1, std::memory_order_relaxed);
    const std::string why = pgn.ok() ? std::strerror(err) : pgn.Err->Message;
    return Error{"game record of " + (game.Room.empty() ? std::string("a room") : game.Room) +
                 " not written: " + why};
  }
  records.Written.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

}  // namespace chess
