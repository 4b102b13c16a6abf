#include "server/records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "testkit/testkit.h"

namespace chess {
namespace {

using testkit::TempDir;

// Every way a room ends: the Termination PGN readers know and the words of
// the record's comment.
TEST(GameRecords, EachEndingsTerminationAndWords) {
  struct Case {
    RoomEnd end;
    EndReason game;
    std::string want;
  };
  const std::vector<Case> cases = {
      {RoomEnd::GameOver, EndReason::Checkmate, "normal: checkmate"},
      {RoomEnd::GameOver, EndReason::Stalemate, "normal: stalemate"},
      {RoomEnd::GameOver, EndReason::Resignation, "normal: resignation"},
      {RoomEnd::GameOver, EndReason::Time, "time forfeit: time"},
      {RoomEnd::GameOver, EndReason::Abandonment, "abandoned: abandonment"},
      {RoomEnd::GameOver, EndReason::Repetition, "normal: threefold repetition"},
      {RoomEnd::GameOver, EndReason::FiftyMoves, "normal: the fifty-move rule"},
      {RoomEnd::GameOver, EndReason::Material, "normal: insufficient material"},
      {RoomEnd::GameOver, EndReason::Agreement, "normal: agreement"},
      {RoomEnd::PlayerLeft, EndReason::None, "abandoned: a player left"},
      {RoomEnd::LineCap, EndReason::None, "abandoned: a line past the cap"},
      {RoomEnd::Stalled, EndReason::None, "abandoned: a player took nothing for the stall limit"},
      {RoomEnd::Aborted, EndReason::None, "abandoned: aborted before both sides had moved"},
      {RoomEnd::Stopped, EndReason::None, "unterminated: the room could not be watched"},
      {RoomEnd::ServerStopped, EndReason::None, "unterminated: the server stopped"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(TerminationTag(c.end, c.game)) + ": " +
                  std::string(RoomEndText(c.end, c.game)),
              c.want);
  }
}

TEST(GameRecords, ADirectoryThatCannotTakeThemFailsAtOnce) {
  TempDir dir;
  const std::string file = dir.Path + "/plain";
  std::FILE* plain = std::fopen(file.c_str(), "w");
  ASSERT_NE(plain, nullptr);
  std::fclose(plain);
  struct Case {
    std::string dir;
    std::string node;
    std::string want;
  };
  const std::vector<Case> cases = {
      {dir.Path + "/missing", "",
       "cannot write " + dir.Path + "/missing/games.pgn: No such file or directory"},
      {file, "n1", "cannot write " + file + "/games-n1.pgn: Not a directory"},
  };
  for (const Case& c : cases) {
    const Expected<std::unique_ptr<Recorder>> r = Recorder::Open(c.dir, c.node, {});
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.Err->Message, c.want);
  }
}

// A write that fails (here the disk is always full) is said in one line and
// counted, and what it held still closes.
TEST(GameRecords, AFailedWriteIsSaidAndCounted) {
  TempDir dir;
  ASSERT_EQ(::symlink("/dev/full", (dir.Path + "/games.pgn").c_str()), 0);
  std::mutex mutex;
  std::string said;
  Expected<std::unique_ptr<Recorder>> r =
      Recorder::Open(dir.Path, "", [&](std::string_view line) {
        std::lock_guard lock(mutex);
        said += line;
      });
  ASSERT_TRUE(r.ok()) << r.Err->Message;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  r.Value->add("[Event \"?\"]\n\n*\n\n", {pipeFds[1]}, nullptr);
  // The write end closes once the record is dealt with: the read end sees
  // the end of the stream (bounded by the test's own time limit).
  char byte;
  EXPECT_EQ(::read(pipeFds[0], &byte, 1), 0);
  ::close(pipeFds[0]);
  EXPECT_EQ(r.Value->Failed.load(), 1u);
  r.Value.reset();  // the recorder's thread has said all it will
  EXPECT_EQ(said, "[!] 1 game record(s) not written: " + dir.Path +
                      "/games.pgn: No space left on device\n");
}

}  // namespace
}  // namespace chess
