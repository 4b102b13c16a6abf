// The room's state machine and the room threads that run it.
#include "server/room.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "protocol/protocol.h"
#include "server/records.h"

namespace chess {

namespace {

// Where every read of this thread lands before its bytes are appended to the
// seat's own buffer, so a seat grows only by what actually arrived.
thread_local std::array<char, 16 * 1024> scratch;

// A seat's buffers keep at most this much once drained, so an idle room costs
// little however long a line it once saw.
constexpr std::size_t KeptBufferBytes = 256;

void shrinkIfDrained(std::string& buffer) {
  if (buffer.empty() && buffer.capacity() > KeptBufferBytes) std::string().swap(buffer);
}

bool wouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

std::int64_t nanosOf(RoomClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::optional<Error> ParseClock(std::string_view text, RoomRules& rules) {
  const std::size_t plus = text.find('+');
  int minutes = 0, seconds = -1;
  const char* end = text.data() + text.size();
  if (plus != std::string_view::npos) {
    const auto [m, mErr] = std::from_chars(text.data(), text.data() + plus, minutes);
    const auto [s, sErr] = std::from_chars(text.data() + plus + 1, end, seconds);
    if (mErr != std::errc() || m != text.data() + plus || sErr != std::errc() || s != end) {
      seconds = -1;
    }
  }
  if (minutes < 1 || minutes > 1440 || seconds < 0 || seconds > 600) {
    return Error{"invalid --clock \"" + std::string(text) +
                 "\": use MINUTES+INCREMENT, as in 5+3 (minutes from 1 to 1440, seconds from 0 "
                 "to 600)"};
  }
  rules.Clock = std::chrono::minutes(minutes);
  rules.Increment = std::chrono::seconds(seconds);
  return std::nullopt;
}

std::string TimeControlTag(const RoomRules& rules) {
  if (rules.Clock.count() <= 0) return "-";
  return std::to_string(rules.Clock.count() / 1000) + "+" +
         std::to_string(rules.Increment.count() / 1000);
}

std::shared_ptr<GameRoom> NewGameRoom(std::string white, std::string black,
                                      const RoomRules& rules) {
  auto room = std::make_shared<GameRoom>();
  room->WhiteID = std::move(white);
  room->BlackID = std::move(black);
  room->Rules = rules;
  room->Game.DrawRules = rules.DrawRules;
  if (rules.Clock.count() > 0) {
    room->Game.Clocks = {rules.Clock.count(), rules.Clock.count()};
    for (auto& ms : room->ClockMs) ms.store(rules.Clock.count(), std::memory_order_relaxed);
  }
  return room;
}

std::string ClockReport(const GameRoom& room, RoomClock::time_point now) {
  if (room.Rules.Clock.count() <= 0) return "";
  std::int64_t ms[2] = {room.ClockMs[0].load(std::memory_order_relaxed),
                        room.ClockMs[1].load(std::memory_order_relaxed)};
  // The running clock: what its side has used since is off its time. Read
  // in any order against the room thread's stores: a report a move late is
  // still a report.
  const int running = room.ClockRunning.load(std::memory_order_relaxed);
  if (running >= 0) {
    ms[running] -= (nanosOf(now) - room.ClockSince.load(std::memory_order_relaxed)) / 1000000;
  }
  return "White " + ClockText(ms[0]) + "  Black " + ClockText(ms[1]);
}

RoomMachine::RoomMachine(std::shared_ptr<GameRoom> room, std::string id, int whiteFd,
                         int blackFd, std::chrono::milliseconds stallLimit,
                         std::chrono::milliseconds abandonAfter)
    : room_(std::move(room)),
      id_(std::move(id)),
      stallLimit_(stallLimit),
      abandonAfter_(abandonAfter) {
  seats_[0].Fd = whiteFd;
  seats_[1].Fd = blackFd;
  turn_ = room_->Game.Turn;
  const std::int64_t clock = room_->Rules.Clock.count();
  clockMs_ = {clock, clock};
}

RoomMachine::~RoomMachine() {
  close();
}

void RoomMachine::close() {
  for (Seat& seat : seats_) {
    if (seat.Fd >= 0) ::close(seat.Fd);
    seat.Fd = -1;
  }
}

std::vector<int> RoomMachine::releaseFds() {
  std::vector<int> fds = {seats_[0].Fd, seats_[1].Fd};
  seats_[0].Fd = seats_[1].Fd = -1;
  return fds;
}

void RoomMachine::notice(int seat, std::uint32_t events) {
  Seat& s = seats_[seat];
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) s.Readable = true;
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) s.Hangup = true;
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) s.Writable = true;
}

void RoomMachine::stop() {
  finish(RoomEnd::Stopped);
}

void RoomMachine::finish(RoomEnd why) {
  if (!done_) cause_ = why;
  done_ = true;
}

bool RoomMachine::advance(RoomClock::time_point now, std::string& console, std::string& block,
                          std::size_t maxLines) {
  // The first mover's time counts from the pairing (its MATCHED line), or
  // from the room's first step when that is not known.
  if (moverSince_ == RoomClock::time_point{}) {
    moverSince_ = room_->Paired == RoomClock::time_point{} ? now : std::min(room_->Paired, now);
    turnSince_ = moverSince_;
  }
  bool moved = true;
  std::size_t lines = 0;
  while (moved && !ended_) {
    moved = false;
    for (Seat& seat : seats_) moved |= sendPending(seat, now);
    moved |= readLines(0, now);
    moved |= readLines(1, now);
    if (playNext(now, console, block)) {
      moved = true;
      if (++lines >= maxLines && !ended_) return true;
    }
  }
  return false;
}

RoomClock::time_point RoomMachine::stallDeadline() const {
  RoomClock::time_point deadline = RoomClock::time_point::max();
  if (ended_ || done_) return deadline;
  for (const Seat& seat : seats_) {
    if (!seat.Out.empty()) deadline = std::min(deadline, seat.LastProgress + stallLimit_);
  }
  return deadline;
}

RoomClock::time_point RoomMachine::abandonDeadline() const {
  // Not while the mover has a line waiting to be played, or a write holds the
  // game: a player is not silent while the room is what waits.
  if (abandonAfter_.count() <= 0 || ended_ || done_ || lastBoardOut_ || writesWait() ||
      moverSince_ == RoomClock::time_point{} || seats_[turn_ == White ? 0 : 1].Queued > 0) {
    return RoomClock::time_point::max();
  }
  return moverSince_ + abandonAfter_;
}

RoomClock::time_point RoomMachine::clockDeadline() const {
  if (room_->Rules.Clock.count() <= 0 || ended_ || done_ || lastBoardOut_ ||
      turnSince_ == RoomClock::time_point{}) {
    return RoomClock::time_point::max();
  }
  // The mover's first move is free, but must come within its whole time.
  const bool timed = movesPlayed_ >= 2;
  return turnSince_ + (timed ? std::chrono::milliseconds(clockMs_[turn_ == White ? 0 : 1])
                             : room_->Rules.Clock);
}

bool RoomMachine::writesWait() const {
  return !seats_[0].Out.empty() || !seats_[1].Out.empty();
}

void RoomMachine::leave(Seat& seat, RoomEnd why) {
  seat.Reading = false;
  std::string().swap(seat.In);
  seat.Scanned = 0;
  finish(why);
}

// The player's lines, as far as its queue has room: each line is looked at
// when it is complete, and a move that finds the queue full stays unread in
// the buffer with everything behind it, so a flood waits in the kernel.
bool RoomMachine::readLines(int index, RoomClock::time_point now) {
  Seat& s = seats_[index];
  bool moved = false;
  while (s.Reading && !done_) {
    const std::size_t lf = s.In.find('\n', s.Scanned);
    if (lf != std::string::npos) {
      if (lf > MaxLineBytes) {
        leave(s, RoomEnd::LineCap);
        return true;
      }
      if (!takeLine(index, std::string_view(s.In.data(), lf), now)) break;
      moved = true;
      if (!s.Reading) break;
      s.In.erase(0, lf + 1);
      s.Scanned = 0;
      continue;
    }
    s.Scanned = s.In.size();
    if (s.In.size() > MaxLineBytes) {
      leave(s, RoomEnd::LineCap);
      return true;
    }
    // Lines just taken are the game's to play before anything more is read:
    // a move sent just before the stream ended is played, then the end seen.
    if (moved || !s.Readable) break;
    // Never more than the line cap allows to be pending: the rest of a flood
    // stays in the kernel.
    const std::size_t want = std::min(MaxLineBytes + 1 - s.In.size(), scratch.size());
    const ssize_t n = ::recv(s.Fd, scratch.data(), want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock(errno)) {
      s.Readable = false;
      break;
    }
    if (n <= 0) {  // the end of the stream, or a failed connection
      leave(s, RoomEnd::PlayerLeft);
      return true;
    }
    // A short read emptied the socket: bytes that come later bring an event
    // of their own, so asking again now would only fail. Once the peer's end
    // has been reported, reading goes on until the end itself is read.
    if (static_cast<std::size_t>(n) < want && !s.Hangup) s.Readable = false;
    s.In.append(scratch.data(), static_cast<std::size_t>(n));
  }
  shrinkIfDrained(s.In);
  return moved;
}

// One complete line of a player, with its line feed gone. False when it must
// wait unread: a move with the player's queue full.
bool RoomMachine::takeLine(int index, std::string_view line, RoomClock::time_point now) {
  Seat& s = seats_[index];
  // Any line of the side to move shows it is still there.
  if (index == (turn_ == White ? 0 : 1)) moverSince_ = now;
  const std::string_view text = TrimSpace(line);
  if (text == ResignWord) {
    // A game just ended on the board keeps its result.
    if (!room_->Game.Over) {
      room_->Game.Resign(index == 0 ? White : Black);
      resigned_ = true;
    }
    leave(s, RoomEnd::GameOver);
    return true;
  }
  if (text == QuitWord) {
    leave(s, RoomEnd::PlayerLeft);
    return true;
  }
  if (text == DrawWord && room_->Rules.DrawRules) return takeDraw(index, now);
  if (s.Queued == QueueLines) return false;
  s.Queue[(s.Head + s.Queued) % QueueLines].assign(text);
  ++s.Queued;
  return true;
}

// A DRAW line, in turn or not: it accepts the opponent's pending offer (the
// game ends drawn, its final board to both), or it is an offer of its own.
bool RoomMachine::takeDraw(int index, RoomClock::time_point now) {
  if (room_->Game.Over || done_) return true;
  if (drawOffer_ == 1 - index) {
    room_->Game.AgreeDraw();
    resigned_ = true;
    finish(RoomEnd::GameOver);
  } else if (drawOffer_ == index) {
    send(seats_[index], ErrorLine(DrawAlreadyOffered), now);
  } else {
    drawOffer_ = index;
    send(seats_[1 - index], std::string(DrawOfferedLine) + "\n", now);
  }
  return true;
}

// With clocks, the mover's move has been played at `now`: its time used is
// off its clock (from its second move on), with the increment after it, and
// the other side's clock starts.
void RoomMachine::runClock(int mover, RoomClock::time_point now) {
  if (movesPlayed_ >= 2) {
    clockMs_[mover] -=
        std::chrono::duration_cast<std::chrono::milliseconds>(now - turnSince_).count();
    clockMs_[mover] += room_->Rules.Increment.count();
  }
  turnSince_ = now;
  room_->Game.Clocks = clockMs_;
  for (int seat = 0; seat < 2; ++seat) {
    room_->ClockMs[seat].store(clockMs_[seat], std::memory_order_relaxed);
  }
  room_->ClockSince.store(nanosOf(now), std::memory_order_relaxed);
  // The next mover's clock runs once it has moved before.
  room_->ClockRunning.store(movesPlayed_ >= 1 && !room_->Game.Over ? 1 - mover : -1,
                            std::memory_order_relaxed);
}

// The side to move's time is up: before its first move the room is aborted
// without a result; after it, its flag falls and the final board goes to both.
void RoomMachine::timeUp(std::string& console) {
  const int mover = turn_ == White ? 0 : 1;
  console.append("[=] ")
      .append(id_)
      .append(": ")
      .append(mover == 0 ? room_->WhiteID : room_->BlackID)
      .append(" (")
      .append(colorName(turn_));
  if (movesPlayed_ < 2) {
    console.append(") made no first move within its time: aborted\n");
    finish(RoomEnd::Aborted);
    return;
  }
  clockMs_[mover] = 0;
  room_->Game.Clocks = clockMs_;
  room_->ClockMs[mover].store(0, std::memory_order_relaxed);
  room_->ClockRunning.store(-1, std::memory_order_relaxed);
  room_->Game.Flag();
  resigned_ = true;
  console.append(") ran out of time: ")
      .append(room_->Game.Result == Draw ? "draw, the other side cannot mate"
                                         : colorName(Opponent(turn_)) + " wins")
      .append("\n");
  finish(RoomEnd::GameOver);
}

// One step of the game: end the room, or play the mover's oldest line.
bool RoomMachine::playNext(RoomClock::time_point now, std::string& console, std::string& block) {
  if (ended_) return false;
  if (!done_ && stallDeadline() <= now) finish(RoomEnd::Stalled);  // a player who takes nothing is gone
  if (!done_ && abandonDeadline() <= now) abandon(console);
  if (!done_ && clockDeadline() <= now) timeUp(console);
  if (done_) {
    // What a resignation leaves is the final board, for both, as far as the
    // kernel takes it at once; any other end just ends.
    if (resigned_) {
      block.clear();
      AppendBoardBlock(block, room_->Game.Render());
      for (Seat& seat : seats_) {
        seat.Writable = true;
        send(seat, block, now);
        sendPending(seat, now);
      }
    }
    end(cause_);
    return true;
  }
  if (writesWait()) return false;
  if (lastBoardOut_) {
    end(RoomEnd::GameOver);
    return true;
  }

  Seat& mover = seats_[turn_ == White ? 0 : 1];
  if (mover.Queued == 0) return false;
  const std::string line = std::move(mover.Queue[mover.Head]);
  mover.Queue[mover.Head].clear();
  mover.Head = (mover.Head + 1) % QueueLines;
  --mover.Queued;

  Game& game = room_->Game;
  Expected<std::string> played = game.MakeMove(line);
  moverSince_ = now;
  if (!played.ok()) {
    // The mover alone hears why, and is still to move.
    send(mover, ErrorLine(played.Err->Message), now);
    return true;
  }
  const int moverSeat = turn_ == White ? 0 : 1;
  turn_ = game.Turn;
  if (room_->Rules.Clock.count() > 0) runClock(moverSeat, now);
  ++movesPlayed_;
  const bool over = game.Over;
  room_->MoveNum.store(game.MoveNum, std::memory_order_relaxed);
  // A move declines the opponent's offer, which lapses.
  if (drawOffer_ == 1 - moverSeat) {
    send(seats_[drawOffer_], std::string(DrawDeclinedLine) + "\n", now);
    drawOffer_ = -1;
  }
  block.clear();
  AppendBoardBlock(block, game.Render());
  // Played: the operator's record, then the board to both.
  console.append("  ").append(line).append(": ").append(colorName(turn_)).append(" to move\n");
  send(seats_[0], block, now);
  send(seats_[1], block, now);
  lastBoardOut_ = over;
  return true;
}

// The side to move has sent nothing for the abandonment limit: it loses, as if
// it had resigned (the final board goes to both), or, before both sides have
// moved, the room is aborted without a result, as if it had quit.
void RoomMachine::abandon(std::string& console) {
  const std::int64_t side = turn_;
  const std::int64_t other = side == White ? Black : White;
  const GameRoom& room = *room_;
  const auto ms = abandonAfter_.count();
  const std::string limit =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  console.append("[=] ")
      .append(id_)
      .append(": ")
      .append(side == White ? room.WhiteID : room.BlackID)
      .append(" (")
      .append(colorName(side))
      .append(") sent nothing for ")
      .append(limit);
  if (movesPlayed_ < 2) {
    console.append(" before both sides had moved: aborted\n");
    finish(RoomEnd::Aborted);
  } else {
    room_->Game.Abandon(side);
    resigned_ = true;
    console.append(" and loses: ").append(colorName(other)).append(" wins\n");
    finish(RoomEnd::GameOver);
  }
}

// Sends `text` now as far as the kernel takes it; the rest waits in Out, after
// anything already waiting there.
void RoomMachine::send(Seat& s, std::string_view text, RoomClock::time_point now) {
  if (s.Fd < 0 || text.empty()) return;
  if (!s.Out.empty()) {
    s.Out.append(text);
    return;
  }
  std::size_t sent = 0;
  if (s.Writable) {
    ssize_t n;
    do {
      n = ::send(s.Fd, text.data(), text.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && !wouldBlock(errno)) {
      // A failed connection: its reader notices, when it reads to the end.
      s.Readable = true;
      s.Hangup = true;
      return;
    }
    sent = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (sent == text.size()) return;
  }
  s.Out.assign(text.substr(sent));
  s.LastProgress = now;
  s.Writable = false;  // the kernel's buffer is full: its edge says when it is not
}

bool RoomMachine::sendPending(Seat& s, RoomClock::time_point now) {
  if (s.Out.empty() || !s.Writable || s.Fd < 0) return false;
  const ssize_t n = ::send(s.Fd, s.Out.data(), s.Out.size(), MSG_NOSIGNAL);
  if (n < 0 && errno == EINTR) return true;
  if (n < 0 && wouldBlock(errno)) {
    s.Writable = false;
    return false;
  }
  if (n < 0) {
    // As above: nothing more goes to a failed connection.
    s.Out.clear();
    s.Readable = true;
    s.Hangup = true;
  } else {
    s.Out.erase(0, static_cast<std::size_t>(n));
    s.LastProgress = now;
    if (!s.Out.empty()) s.Writable = false;
  }
  shrinkIfDrained(s.Out);
  return true;
}

// --- The room threads ---

namespace {

// The rooms whose clocks run, soonest deadline first: a binary heap in which
// each room keeps its own place, so that the deadline a move changes moves in
// a few steps, with nothing allocated once the heap has grown.
struct ClockHeap {
  std::vector<std::pair<RoomClock::time_point, RoomMachine*>> items;

  bool empty() const { return items.empty(); }
  RoomClock::time_point first() const {
    return items.empty() ? RoomClock::time_point::max() : items.front().first;
  }
  RoomMachine* firstRoom() const { return items.front().second; }

  // Puts `m` at `deadline`; the largest time point takes it out.
  void set(RoomMachine* m, RoomClock::time_point deadline) {
    if (deadline == RoomClock::time_point::max()) return remove(m);
    std::size_t at = m->clockSlot;
    if (at == SIZE_MAX) {
      at = items.size();
      items.emplace_back(deadline, m);
      m->clockSlot = at;
    } else if (items[at].first == deadline) {
      return;
    } else {
      items[at].first = deadline;
    }
    down(up(at));
  }
  void remove(RoomMachine* m) {
    const std::size_t at = m->clockSlot;
    if (at == SIZE_MAX) return;
    m->clockSlot = SIZE_MAX;
    const std::size_t last = items.size() - 1;
    if (at != last) {
      items[at] = items[last];
      items[at].second->clockSlot = at;
    }
    items.pop_back();
    if (at < items.size()) down(up(at));
  }

 private:
  void swap(std::size_t a, std::size_t b) {
    std::swap(items[a], items[b]);
    items[a].second->clockSlot = a;
    items[b].second->clockSlot = b;
  }
  std::size_t up(std::size_t at) {
    while (at > 0 && items[at].first < items[(at - 1) / 2].first) {
      swap(at, (at - 1) / 2);
      at = (at - 1) / 2;
    }
    return at;
  }
  void down(std::size_t at) {
    for (;;) {
      std::size_t least = at;
      for (std::size_t child = 2 * at + 1; child <= 2 * at + 2 && child < items.size(); ++child) {
        if (items[child].first < items[least].first) least = child;
      }
      if (least == at) return;
      swap(at, least);
      at = least;
    }
  }
};

}  // namespace

struct RoomThreads::Worker {
  struct Arrival {
    std::shared_ptr<GameRoom> Room;
    std::string ID;
    int WhiteFd = -1;
    int BlackFd = -1;
  };

  std::chrono::milliseconds stallLimit;
  std::chrono::milliseconds abandonAfter{0};
  const Hooks* hooks = nullptr;
  int epoll = -1;
  int wake = -1;  // an eventfd: new rooms, or the stop
  std::mutex inboxMutex;
  std::vector<Arrival> inbox;  // guarded by inboxMutex
  bool stopping = false;       // guarded by inboxMutex
  std::thread thread;

  // The thread's own.
  std::unordered_map<RoomMachine*, std::unique_ptr<RoomMachine>> rooms;
  std::unordered_set<RoomMachine*> writing;  // rooms with a write that waits
  std::size_t linesPerPass = LinesPerPass;
  // Rooms that stopped at linesPerPass, for their next share at the end of the
  // pass, after the rooms with news (the set keeps each once); `turn` is the
  // list being served.
  std::vector<RoomMachine*> ready;
  std::unordered_set<RoomMachine*> readySet;
  std::vector<RoomMachine*> turn;
  std::vector<RoomMachine*> ended;           // destroyed at the end of a pass
  std::string console;
  std::string block;
  RoomClock::time_point nextSweep{};  // for abandoned rooms, with a limit
  ClockHeap clocks;                   // rooms with a clock deadline

  void run();
  void sweepAbandoned(RoomClock::time_point now);
  bool takeInbox(RoomClock::time_point now);
  void adopt(Arrival a, RoomClock::time_point now);
  void advance(RoomMachine& m, RoomClock::time_point now);
  void retire(RoomMachine& m, RoomEnd why);
  int timeoutMs(RoomClock::time_point now) const;
};

namespace {

constexpr std::uint32_t SeatEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

std::uint64_t seatTag(RoomMachine* m, int seat) {
  // Machines are aligned far beyond two bytes, so the low bit is free.
  return reinterpret_cast<std::uintptr_t>(m) | static_cast<std::uintptr_t>(seat);
}

}  // namespace

RoomThreads::RoomThreads(int threads, std::chrono::milliseconds stallLimit, Hooks hooks,
                         std::chrono::milliseconds abandonAfter, std::size_t linesPerPass)
    : hooks_(std::move(hooks)) {
  for (int i = 0; i < std::max(threads, 1); ++i) {
    auto w = std::make_unique<Worker>();
    w->stallLimit = stallLimit;
    w->linesPerPass = std::max<std::size_t>(linesPerPass, 1);
    w->abandonAfter = abandonAfter;
    w->hooks = &hooks_;
    w->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    w->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(w->epoll, EPOLL_CTL_ADD, w->wake, &ev);
    Worker* raw = w.get();
    w->thread = std::thread([raw] { raw->run(); });
    // Named, so that top -H and perf tell the room threads apart.
    pthread_setname_np(w->thread.native_handle(), ("chess-room-" + std::to_string(i)).c_str());
    workers_.push_back(std::move(w));
  }
}

RoomThreads::~RoomThreads() {
  for (auto& w : workers_) {
    {
      std::lock_guard lock(w->inboxMutex);
      w->stopping = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(w->wake, &one, sizeof one);
  }
  for (auto& w : workers_) {
    w->thread.join();
    ::close(w->epoll);
    ::close(w->wake);
  }
}

void RoomThreads::start(std::shared_ptr<GameRoom> room, std::string id, int whiteFd,
                        int blackFd) {
  Worker& w = *workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
  bool first = false;
  {
    std::lock_guard lock(w.inboxMutex);
    first = w.inbox.empty();
    w.inbox.push_back({std::move(room), std::move(id), whiteFd, blackFd});
  }
  if (first) {
    const std::uint64_t one = 1;
    (void)!::write(w.wake, &one, sizeof one);
  }
}

void RoomThreads::Worker::run() {
  std::array<epoll_event, 256> events;
  for (;;) {
    // With rooms on the ready list the wait only collects what is new.
    const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()),
                               ready.empty() ? timeoutMs(RoomClock::now()) : 0);
    const RoomClock::time_point now = RoomClock::now();
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == 0) {
        stop = takeInbox(now) || stop;
        continue;
      }
      auto* m = reinterpret_cast<RoomMachine*>(tag & ~std::uint64_t{1});
      if (m->ended()) continue;
      m->notice(static_cast<int>(tag & 1), events[i].events);
      advance(*m, now);
    }
    // Writes that waited too long end their rooms.
    if (!writing.empty()) {
      std::vector<RoomMachine*> due;
      for (RoomMachine* m : writing) {
        if (m->stallDeadline() <= now) due.push_back(m);
      }
      for (RoomMachine* m : due) advance(*m, now);
    }
    // Rooms that had more than their share come back after all the others.
    if (!ready.empty()) {
      turn.swap(ready);
      readySet.clear();
      for (RoomMachine* m : turn) {
        if (!m->ended()) advance(*m, now);
      }
      turn.clear();
    }
    // Flags that fall: a room whose deadline has come is run, which ends it
    // or gives it a later deadline.
    while (clocks.first() <= now) {
      RoomMachine* m = clocks.firstRoom();
      advance(*m, now);
      if (m->clockSlot == 0 && clocks.first() <= now) clocks.remove(m);
    }
    sweepAbandoned(now);
    if (!console.empty()) {
      hooks->print(console);
      console.clear();
    }
    for (RoomMachine* m : ended) rooms.erase(m);
    ended.clear();
    if (stop) break;
  }
  // The server stops: rooms still playing end without a word (and are
  // recorded as such).
  for (const auto& [m, owned] : rooms) {
    if (!m->ended()) retire(*m, RoomEnd::ServerStopped);
  }
  rooms.clear();
  std::lock_guard lock(inboxMutex);
  for (Arrival& a : inbox) {
    ::close(a.WhiteFd);
    ::close(a.BlackFd);
  }
  inbox.clear();
}

int RoomThreads::Worker::timeoutMs(RoomClock::time_point now) const {
  const bool sweeps = abandonAfter.count() > 0 && !rooms.empty();
  if (writing.empty() && !sweeps && clocks.empty()) return -1;
  RoomClock::time_point first = sweeps ? nextSweep : RoomClock::time_point::max();
  first = std::min(first, clocks.first());
  for (RoomMachine* m : writing) first = std::min(first, m->stallDeadline());
  if (first <= now) return 0;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(first - now).count();
  // The kernel lets a long wait end late by a thousandth of it (up to 100
  // ms: 60 ms for a minute), so a flag waits at most a second at a time,
  // which keeps it within a millisecond of its deadline.
  const std::int64_t most = clocks.empty() ? 60 * 60 * 1000 : 1000;
  return static_cast<int>(std::min<std::int64_t>(wait, most));
}

// With an abandonment limit every room has a deadline, so rather than keep
// them all in order, the thread looks over its rooms a few times per limit (at
// most every 50 ms): a room ends at most that long after its limit, for a walk
// over the rooms (some 100 us for 10,000) that costs nothing per move.
void RoomThreads::Worker::sweepAbandoned(RoomClock::time_point now) {
  if (abandonAfter.count() <= 0 || now < nextSweep) return;
  const auto every = std::clamp<std::chrono::milliseconds>(
      abandonAfter / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(50));
  nextSweep = now + every;
  std::vector<RoomMachine*> due;
  for (const auto& [m, owned] : rooms) {
    if (!m->ended() && m->abandonDeadline() <= now) due.push_back(m);
  }
  for (RoomMachine* m : due) advance(*m, now);
}

bool RoomThreads::Worker::takeInbox(RoomClock::time_point now) {
  std::uint64_t count = 0;
  (void)!::read(wake, &count, sizeof count);
  std::vector<Arrival> batch;
  {
    std::lock_guard lock(inboxMutex);
    if (stopping) return true;
    batch.swap(inbox);
  }
  for (Arrival& a : batch) adopt(std::move(a), now);
  return false;
}

void RoomThreads::Worker::adopt(Arrival a, RoomClock::time_point now) {
  auto owned = std::make_unique<RoomMachine>(std::move(a.Room), std::move(a.ID), a.WhiteFd,
                                             a.BlackFd, stallLimit, abandonAfter);
  RoomMachine* m = owned.get();
  rooms.emplace(m, std::move(owned));
  const GameRoom& room = *m->room();
  console.append("[=] Game: ")
      .append(room.WhiteID)
      .append(" (W) vs ")
      .append(room.BlackID)
      .append(" (B)\n");
  // Registered once for the room's whole life. A connection that cannot be
  // watched (the system's limit on watches) cannot be played: the room ends.
  for (int seat = 0; seat < 2; ++seat) {
    epoll_event ev{};
    ev.events = SeatEvents;
    ev.data.u64 = seatTag(m, seat);
    if (m->fd(seat) < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, m->fd(seat), &ev) != 0) m->stop();
  }
  // Lines sent with or right after HELLO are already waiting.
  advance(*m, now);
}

// The room's connections close: at once, or, with records kept, once its
// record is on disk (out of this thread's epoll set first, since the machine
// goes before the recorder closes them).
void RoomThreads::Worker::retire(RoomMachine& m, RoomEnd why) {
  if (hooks->ended) hooks->ended(*m.room(), why);
  if (hooks->record == nullptr) {
    m.close();
    return;
  }
  for (int seat = 0; seat < 2; ++seat) {
    if (m.fd(seat) >= 0) ::epoll_ctl(epoll, EPOLL_CTL_DEL, m.fd(seat), nullptr);
  }
  hooks->record->add(RoomRecord(*m.room(), m.id(), hooks->record->node(), why), m.releaseFds(),
                     m.room());
}

void RoomThreads::Worker::advance(RoomMachine& m, RoomClock::time_point now) {
  const bool more = m.advance(now, console, block, linesPerPass);
  clocks.set(&m, m.ended() ? RoomClock::time_point::max() : m.clockDeadline());
  if (!m.ended()) {
    if (more && readySet.insert(&m).second) ready.push_back(&m);
    if (m.stallDeadline() != RoomClock::time_point::max()) {
      writing.insert(&m);
    } else if (!writing.empty()) {
      writing.erase(&m);
    }
    return;
  }
  // The end: out of the records, the connections closed, then the line that
  // says so (with what the room printed before it).
  writing.erase(&m);
  hooks->forget(m.id());
  retire(m, m.endReason());
  const GameRoom& room = *m.room();
  console.append("[=] Game ended: ")
      .append(room.WhiteID)
      .append(" vs ")
      .append(room.BlackID)
      .append("\n");
  hooks->print(console);
  console.clear();
  ended.push_back(&m);
}

}  // namespace chess
