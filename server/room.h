// The rooms: each room is a small state machine over its two connections, and
// a few room threads each run the rooms they were given, waiting on an epoll
// set of their own. Private to server/.
//
// Why not coroutines on the pool, as the lobby does: a move is one line in and
// one Board block out to each player, and at that size the cost of a move was
// mostly the machinery around it (a re-armed wait per read, strands, a timer
// and a lock per hand-over, an allocation per step: 4.3 system calls, 14 mutex
// locks and 8 allocations per move at 1,000 rooms). Here a move is one recv,
// two sends and the room's own work, with each connection registered once
// (3.0 system calls, 0.01 locks and 2.0 allocations, and a quarter less CPU
// per move). Each thread keeps its own rooms: sharing one epoll set among the
// threads, with rooms handed from thread to thread, measured 6% more CPU per
// move, for tails no better on the whole.
//
// Thread rules: a RoomMachine is used by one thread at a time (the test that
// drives it, or the room thread that owns it); RoomThreads::start may be called
// from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "game/game.h"

namespace chess {

using RoomClock = std::chrono::steady_clock;

// What a server's rooms play by beyond the game itself; all off by default,
// and then a room plays exactly as it always has.
// - Clock: each side's time (zero: no clocks), Increment added after each of
//   a side's timed moves. A side's clock runs while it is to move from its
//   second move on: its first move is free, as servers usually make it (the
//   player may still be sitting down, or reading the board), but it must come
//   within the side's whole time, or the room is aborted without a result, as
//   a room whose first mover never moves. The server's timer makes a flag fall
//   with nobody sending anything.
// - DrawRules: threefold repetition, the fifty-move rule and insufficient
//   material end the game drawn, and DRAW lines offer and accept draws.
struct RoomRules {
  std::chrono::milliseconds Clock{0};
  std::chrono::milliseconds Increment{0};
  bool DrawRules = false;
};

// One pairing: its two players and its game. The room's ID exists only as its
// key in the server's records (and in the room thread's machine). The players
// never change; once the room has started its Game belongs to the room thread.
// MoveNum is Game's move number as the console's status report reads it, from
// another thread.
struct GameRoom {
  std::string WhiteID;  // the newcomer at pairing
  std::string BlackID;  // the player who was waiting
  // Where each connected from ("127.0.0.1:50000"), for the game's record.
  std::string WhiteAddress;
  std::string BlackAddress;
  chess::Game Game = NewGame();
  std::atomic<std::int64_t> MoveNum{1};
  // When the lobby paired them (the epoch if unknown): White's first move is
  // awaited from then, however long the room thread takes to adopt the room.
  RoomClock::time_point Paired{};
  // What the server keeps alive for as long as the room is (the players'
  // places under the cap per source); the room never looks inside.
  std::vector<std::shared_ptr<const void>> Holds;
  RoomRules Rules;
  // With clocks, for the console's status report from another thread: each
  // side's time left (White's, Black's) in milliseconds as of ClockSince
  // (steady clock nanoseconds), when the clock of seat ClockRunning (0 White,
  // 1 Black; -1: none runs) began to run.
  std::array<std::atomic<std::int64_t>, 2> ClockMs{};
  std::atomic<std::int64_t> ClockSince{0};
  std::atomic<int> ClockRunning{-1};
};

// Reads a time control "MINUTES+INCREMENT" ("5+3": five minutes each, three
// seconds added after each move) into `rules`; fails with a one-line message
// (minutes from 1 to 1440, seconds from 0 to 600).
std::optional<Error> ParseClock(std::string_view text, RoomRules& rules);
// The time control as PGN's TimeControl tag has it ("300+3"), or "-" without.
std::string TimeControlTag(const RoomRules& rules);

// A room for `white` and `black` by `rules`, its game set up for them.
std::shared_ptr<GameRoom> NewGameRoom(std::string white, std::string black,
                                      const RoomRules& rules = {});

// How a room's clocks stand as the console shows them: "White 4:58  Black
// 5:00" as of `now`, or "" without clocks.
std::string ClockReport(const GameRoom& room, RoomClock::time_point now);

// Why a room ended. GameOver: the game has a result (Game.End says how); the
// others end it without one.
enum class RoomEnd {
  None,         // still playing
  GameOver,
  PlayerLeft,   // its stream ended or failed, or it sent QUIT
  LineCap,      // a line grew past the cap
  Stalled,      // it took no byte of a write for the stall limit
  Aborted,      // the first mover or its reply never came: abandoned before both moved
  Stopped,      // the room could not be watched
  ServerStopped,
};

class Recorder;

// One room's game, run forward by whoever owns it. The rules it keeps:
// - Each player's lines are read as they arrive. RESIGN and QUIT act at once; any
//   other line waits in that player's queue of QueueLines until it is the
//   player's turn. With the queue full, the next line waits unread (and so
//   does everything behind it), so a player cannot make the server hold more
//   than a few lines for it. Lines just read are played before anything more
//   is read, so a move sent just before the stream ends is played first.
// - The side to move has its oldest line played: a refused line earns the mover
//   alone an ERROR line, a played one sends the Board block to both.
// - While either player has not taken all of a message, no further line is
//   played: the room's backpressure. A player that takes no byte for the stall
//   limit counts as gone.
// - With an abandonment limit, the side to move that sends no line for that
//   long (while nothing of its own waits to be played and no write waits)
//   has abandoned the game: it loses as if it had resigned, or, before both
//   sides have moved, the room is aborted as if it had quit. The console says
//   which and why.
// - The room ends when a player leaves (its stream ends or fails, it sends
//   QUIT, or a line grows past the cap), resigns, stalls, abandons, or the
//   game ends on the board. A resignation sends the final board to both, but only what the
//   kernel takes at once: a room that ends never waits for anyone. A move that
//   ends the game has its board written in full first.
// The machine owns both descriptors (non-blocking) and closes them in close()
// or when it is destroyed, never by itself: its owner decides when.
class RoomMachine {
 public:
  static constexpr std::size_t QueueLines = 4;

  // `abandonAfter`: the abandonment limit; zero for none.
  RoomMachine(std::shared_ptr<GameRoom> room, std::string id, int whiteFd, int blackFd,
              std::chrono::milliseconds stallLimit,
              std::chrono::milliseconds abandonAfter = std::chrono::milliseconds::zero());
  ~RoomMachine();
  RoomMachine(const RoomMachine&) = delete;
  RoomMachine& operator=(const RoomMachine&) = delete;

  // What epoll reported for a seat (0 White, 1 Black).
  void notice(int seat, std::uint32_t events);
  // The room must end (its connections cannot be watched); the next advance
  // ends it.
  void stop();
  // Closes both connections now (the destructor does it otherwise).
  void close();
  // Gives both connections up to the caller, who closes them.
  std::vector<int> releaseFds();

  // Plays the room forward as far as it can go without waiting, or until
  // `maxLines` of the players' lines have been played or refused. Console lines
  // are appended to `console`; `block` is a buffer the caller lends for the
  // Board block. Once the room has ended, ended() is true and nothing more
  // happens. Returns true when it stopped at `maxLines`: the room may have
  // lines left, in its queues or unread in the kernel, that no event will
  // announce again, so its owner must call again soon.
  bool advance(RoomClock::time_point now, std::string& console, std::string& block,
               std::size_t maxLines = SIZE_MAX);

  bool ended() const { return ended_; }
  // How it ended, once ended() is true (the first cause seen, when several
  // came in one step).
  RoomEnd endReason() const { return end_; }
  // When a write that waits ends the room unless the player reads first; the
  // largest time point while no write waits.
  RoomClock::time_point stallDeadline() const;
  // When the side to move abandons the game unless it sends a line first; the
  // largest time point without a limit, or while that cannot happen.
  RoomClock::time_point abandonDeadline() const;
  // When the side to move's flag falls (or, before its first move, the room
  // is aborted) unless it moves first; the largest time point without clocks.
  RoomClock::time_point clockDeadline() const;

  const std::shared_ptr<GameRoom>& room() const { return room_; }
  const std::string& id() const { return id_; }
  int fd(int seat) const { return seats_[seat].Fd; }

  // The room thread's own: where the room stands in its thread's heap of
  // clock deadlines (SIZE_MAX: not in it).
  std::size_t clockSlot = SIZE_MAX;

 private:
  struct Seat {
    int Fd = -1;
    std::string In;            // bytes read, not yet taken as lines
    std::size_t Scanned = 0;   // In[0, Scanned) holds no line feed
    std::array<std::string, QueueLines> Queue;  // lines waiting for the turn
    std::size_t Head = 0;
    std::size_t Queued = 0;
    std::string Out;  // what the kernel has not taken yet
    RoomClock::time_point LastProgress;
    bool Readable = true;  // may have bytes we have not read
    bool Writable = true;  // the kernel may take more
    bool Hangup = false;   // the peer's end was reported: read on to it
    bool Reading = true;   // false once it left, resigned or quit
  };

  bool readLines(int seat, RoomClock::time_point now);
  bool takeLine(int seat, std::string_view line, RoomClock::time_point now);
  void abandon(std::string& console);
  void timeUp(std::string& console);
  bool takeDraw(int seat, RoomClock::time_point now);
  void runClock(int mover, RoomClock::time_point now);
  bool playNext(RoomClock::time_point now, std::string& console, std::string& block);
  void send(Seat& seat, std::string_view text, RoomClock::time_point now);
  bool sendPending(Seat& seat, RoomClock::time_point now);
  bool writesWait() const;
  void leave(Seat& seat, RoomEnd why);
  // The room must end, for `why` unless an earlier cause was seen.
  void finish(RoomEnd why);
  // It has ended: a game with a result ended as a game, whatever came after.
  void end(RoomEnd why) {
    ended_ = true;
    end_ = room_->Game.Over ? RoomEnd::GameOver : why;
  }

  std::shared_ptr<GameRoom> room_;
  std::string id_;
  std::chrono::milliseconds stallLimit_;
  std::chrono::milliseconds abandonAfter_;
  std::array<Seat, 2> seats_;
  std::int64_t turn_ = 0;     // the side to move, as last seen in the game
  int movesPlayed_ = 0;
  // The later of the start of the mover's turn and its last line; the epoch
  // until the first advance.
  RoomClock::time_point moverSince_{};
  bool done_ = false;         // the room must end: nothing more is played
  RoomEnd cause_ = RoomEnd::None;  // why done_ was set
  bool resigned_ = false;     // a RESIGN (or a flag, an agreement) ended the game: its final board goes out
  int drawOffer_ = -1;        // the seat whose draw offer is pending, or -1
  // With clocks: each side's time left, and when the turn now began.
  std::array<std::int64_t, 2> clockMs_{};
  RoomClock::time_point turnSince_{};
  bool lastBoardOut_ = false; // the game ended on the board: end once it is written
  bool ended_ = false;
  RoomEnd end_ = RoomEnd::None;
};

// The room threads. Each owns the rooms it was given and an epoll set with
// both connections of each, registered once (edge-triggered, for reading and
// writing), so that waiting costs no system call per move.
//
// A thread plays at most LinesPerPass lines of one room in a row; a room with
// more to do is kept on the thread's ready list (its lines may wait unread in
// the kernel, where no new edge will announce them) and gets its next share
// once every other room with news in that pass has been served. So a room that
// floods the server with lines in its turn costs the other rooms of its thread
// a share at a time, not the whole of its flood.
class RoomThreads {
 public:
  // Lines of one room played or refused in a row: far above what honest play
  // brings at once (a move, and a few lines queued ahead), and enough that a
  // flood pays the extra epoll_wait of its next share once in 16 lines (3% more
  // system calls than no share at all; a share of 4 cost 12%, of 1, 54%).
  static constexpr std::size_t LinesPerPass = 16;

  // What the threads need of the server: `forget` removes an ended room from
  // the server's records (called before its connections close); `print` takes
  // whole console lines, a batch at a time.
  // `record`, when set, keeps every room that ends: its record is handed
  // over with the room's connections, which it closes once the record is on
  // disk.
  struct Hooks {
    std::function<void(const std::string& id)> forget;
    std::function<void(std::string_view lines)> print;
    Recorder* record = nullptr;
    // Once per room, on its thread, as it ends (before its connections close).
    std::function<void(const GameRoom& room, RoomEnd why)> ended{};
  };

  // `abandonAfter`: the rooms' abandonment limit (zero for none); with one,
  // each thread looks over its rooms a few times a second. `linesPerPass`:
  // tests make it smaller.
  RoomThreads(int threads, std::chrono::milliseconds stallLimit, Hooks hooks,
              std::chrono::milliseconds abandonAfter = std::chrono::milliseconds::zero(),
              std::size_t linesPerPass = LinesPerPass);
  RoomThreads(int threads, std::chrono::milliseconds stallLimit, Hooks hooks,
              std::size_t linesPerPass)
      : RoomThreads(threads, stallLimit, std::move(hooks), std::chrono::milliseconds::zero(),
                    linesPerPass) {}
  // Stops the threads; rooms still playing are dropped without a word, their
  // connections closed.
  ~RoomThreads();
  RoomThreads(const RoomThreads&) = delete;
  RoomThreads& operator=(const RoomThreads&) = delete;

  // Hands a new room to one of the threads, which announces it and plays it.
  // The descriptors become the room's.
  void start(std::shared_ptr<GameRoom> room, std::string id, int whiteFd, int blackFd);

 private:
  struct Worker;
  Hooks hooks_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace chess
