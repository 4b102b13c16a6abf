#include "tools/hostile/honest.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <optional>
#include <string_view>

#include "protocol/protocol.h"

namespace chess::hostile {

using tools::Clock;
using tools::Conn;

namespace {

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A received text shown on one line, cut short.
std::string shown(const std::string& s) {
  std::string out;
  for (const char c : s.substr(0, 80)) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out.empty() ? "nothing" : "\"" + out + "\"";
}

// Why a read that wanted `what` got nothing.
std::string silence(const Conn& c, const std::string& what, int waitMs) {
  return c.Ended() ? "closed before its " + what
                   : "no " + what + " within " + std::to_string(waitMs / 1000) + " s";
}

// Connects, reads the greeting and sends HELLO; the time HELLO went out, or
// nothing (the reason in `why`).
std::optional<Clock::time_point> greet(Conn& c, int waitMs, std::string& why) {
  if (!c.Ok()) {
    why = "could not connect";
    return std::nullopt;
  }
  const std::string g = c.ReadLine(waitMs);
  if (g != tools::Greeting()) {
    why = g.empty() ? silence(c, "greeting", waitMs) : "expected the greeting, got " + shown(g);
    return std::nullopt;
  }
  const Clock::time_point sent = Clock::now();
  if (!c.Send(std::string(chess::HelloWord) + "\n", waitMs)) {
    why = "could not send HELLO";
    return std::nullopt;
  }
  return sent;
}

// The room ID of "MATCHED <id> <colour>\n" when the colour is `colour`.
std::optional<std::string> matchedRoom(const std::string& line, std::string_view colour) {
  const std::string prefix = std::string(chess::MatchedWord) + " ";
  std::string suffix(1, ' ');  // built by appends: g++ 12 warns falsely on " " + string
  suffix += colour;
  suffix += '\n';
  if (!line.starts_with(prefix) || !line.ends_with(suffix) ||
      line.size() <= prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
}

const std::string& openingBlock() {
  static const std::string block = chess::BoardBlock(chess::NewGame().Render());
  return block;
}

}  // namespace

std::unique_ptr<Pair> ArrivePair(Arrivals& a, PairResult& r, const std::function<void()>& before) {
  std::lock_guard gate(a.Gate);
  if (before) before();
  r.Began = Clock::now();
  auto p = std::make_unique<Pair>();
  // 1. The first player waits.
  p->Black = std::make_unique<Conn>(a.Port);
  const auto blackHello = greet(*p->Black, a.WaitMs, r.Why);
  if (!blackHello) {
    r.Why = "first player: " + r.Why;
    return nullptr;
  }
  r.Players = 1;
  const std::string waiting = p->Black->ReadLine(a.WaitMs);
  if (waiting.starts_with(std::string(chess::MatchedWord) + " ")) {
    // Paired at once, though nobody of ours was waiting: with a stranger. See
    // whether that room is gone at once (a player that had already left).
    r.MatchedMs.push_back(msBetween(*blackHello, Clock::now()));
    p->Black->Read(openingBlock().size(), 1000);
    std::string rest;
    const bool closed = p->Black->ReadToClose(rest, 1000);
    r.Why = "first player paired at once with a connection not ours (" + shown(waiting) + ")" +
            (closed ? ", and the room closed at once" : "");
    return nullptr;
  }
  if (waiting != std::string(chess::WaitingWord) + "\n") {
    r.Why = "first player: " + (waiting.empty() ? silence(*p->Black, "WAITING", a.WaitMs)
                                                : "expected WAITING, got " + shown(waiting));
    return nullptr;
  }
  // 2. The second player pairs with it.
  p->White = std::make_unique<Conn>(a.Port);
  const auto whiteHello = greet(*p->White, a.WaitMs, r.Why);
  if (!whiteHello) {
    r.Why = "second player: " + r.Why;
    return nullptr;
  }
  r.Players = 2;
  const std::string whiteLine = p->White->ReadLine(a.WaitMs);
  const Clock::time_point whiteAt = Clock::now();
  const std::string blackLine = p->Black->ReadLine(a.WaitMs);
  const Clock::time_point blackAt = Clock::now();
  const auto whiteRoom = matchedRoom(whiteLine, "WHITE");
  const auto blackRoom = matchedRoom(blackLine, "BLACK");
  if (whiteRoom) r.MatchedMs.push_back(msBetween(*whiteHello, whiteAt));
  if (blackRoom) r.MatchedMs.push_back(msBetween(*blackHello, blackAt));
  if (!whiteRoom || !blackRoom || *whiteRoom != *blackRoom) {
    r.Why = "not paired with each other: " + shown(whiteLine) + " and " + shown(blackLine);
    return nullptr;
  }
  r.RealOpponents = 2;
  p->RoomID = *whiteRoom;
  for (Conn* c : {p->White.get(), p->Black.get()}) {
    const std::string got = c->Read(openingBlock().size(), a.WaitMs);
    if (got != openingBlock()) {
      r.Why = "in " + p->RoomID + ": wrong opening block " + shown(got);
      return nullptr;
    }
  }
  return p;
}

bool PlayGame(Pair& p, int waitMs, PairResult& r) {
  chess::Game g = chess::NewGame();
  for (int ply = 0;; ++ply) {
    const std::string move = tools::ChosenMove(p.RoomID, g, ply);
    Conn& mover = g.Turn == chess::White ? *p.White : *p.Black;
    if (!mover.Send(move + "\n", waitMs)) {
      r.Why = "in " + p.RoomID + ": could not send " + move;
      return false;
    }
    if (move == chess::ResignWord) {
      // The room ends; a last block, if any, shows the resignation.
      chess::Game over = g;
      over.Over = true;
      over.Result = g.Turn == chess::White ? chess::BlackWins : chess::WhiteWins;
      const std::string last = chess::BoardBlock(over.Render());
      for (Conn* c : {p.White.get(), p.Black.get()}) {
        std::string rest;
        if (!c->ReadToClose(rest, waitMs) || (!rest.empty() && rest != last)) {
          r.Why = "in " + p.RoomID + ": after the resignation got " + shown(rest) +
                  (c->Ended() ? "" : " and no close");
          return false;
        }
      }
      return true;
    }
    if (!g.MakeMove(move).ok()) {
      r.Why = "in " + p.RoomID + ": chose an illegal move " + move;
      return false;
    }
    const std::string want = chess::BoardBlock(g.Render());
    for (Conn* c : {p.White.get(), p.Black.get()}) {
      const std::string got = c->Read(want.size(), waitMs);
      if (got != want) {
        r.Why = "in " + p.RoomID + ": after " + move + " got " + shown(got) +
                (c->Ended()      ? " and the close"
                 : c->TimedOut() ? " (timed out)"
                                 : "");
        return false;
      }
    }
    if (g.Over) {
      for (Conn* c : {p.White.get(), p.Black.get()}) {
        std::string rest;
        if (!c->ReadToClose(rest, waitMs) || !rest.empty()) {
          r.Why = "in " + p.RoomID + ": not closed after the end of the game";
          return false;
        }
      }
      return true;
    }
  }
}

PairResult PlayPair(Arrivals& a, const std::function<void()>& before) {
  PairResult r;
  std::unique_ptr<Pair> p = ArrivePair(a, r, before);
  r.Completed = p && PlayGame(*p, a.WaitMs, r);
  return r;
}

HonestCrowd::HonestCrowd(Arrivals& a, int threads, int pauseMs, std::function<void()> before) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, &a, pauseMs, before] {
      while (!stop_) {
        PairResult r = PlayPair(a, before);
        {
          std::lock_guard lock(mutex_);
          results_.push_back(std::move(r));
        }
        for (int waited = 0; waited < pauseMs && !stop_; waited += 10) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    });
  }
}

void HonestCrowd::Stop() {
  stop_ = true;
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::vector<PairResult> HonestCrowd::Results() {
  std::lock_guard lock(mutex_);
  return results_;
}

HonestTally Tally(const std::vector<PairResult>& results) {
  HonestTally t;
  for (const PairResult& r : results) {
    ++t.Started;
    if (r.Completed) ++t.Completed;
    t.Players += r.Players;
    t.RealOpponents += r.RealOpponents;
    t.MatchedMs.insert(t.MatchedMs.end(), r.MatchedMs.begin(), r.MatchedMs.end());
    if (!r.Completed && t.Why.size() < 3) t.Why.push_back(r.Why);
  }
  std::sort(t.MatchedMs.begin(), t.MatchedMs.end());
  return t;
}

PairResult PlayPaced(Arrivals& a, double rate, const std::atomic<bool>& stop,
                     std::atomic<int>& ready, std::vector<Ply>& plies) {
  PairResult r;
  std::unique_ptr<Pair> p = ArrivePair(a, r);
  ++ready;  // counted even when it failed, so that nobody waits for it
  if (p) PlayPacedPair(*p, a.WaitMs, rate, stop, plies, r);
  return r;
}

void PlayPacedPair(Pair& pair, int waitMs, double rate, const std::atomic<bool>& stop,
                   std::vector<Ply>& plies, PairResult& r) {
  Pair* p = &pair;
  static constexpr std::array<std::string_view, 4> shuffle = {"g1f3", "g8f6", "f3g1", "f6g8"};
  chess::Game g = chess::NewGame();
  const Clock::time_point start = Clock::now();
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  for (std::int64_t ply = 0; !stop; ++ply) {
    std::this_thread::sleep_until(start + ply * period);
    if (stop) break;
    const std::string_view move = shuffle[static_cast<std::size_t>(ply % 4)];
    Conn& mover = g.Turn == chess::White ? *p->White : *p->Black;
    const Clock::time_point sent = Clock::now();
    if (!mover.Send(std::string(move) + "\n", waitMs)) {
      r.Why = "in " + p->RoomID + ": could not send a move";
      return;
    }
    [[maybe_unused]] const bool played = g.MakeMove(std::string(move)).ok();
    const std::string want = chess::BoardBlock(g.Render());
    for (Conn* c : {p->White.get(), p->Black.get()}) {
      const std::string got = c->Read(want.size(), waitMs);
      if (got != want) {
        r.Why = "in " + p->RoomID + ": after " + std::string(move) + " got " + shown(got) +
                (c->TimedOut() ? " (timed out)" : "");
        return;
      }
    }
    plies.push_back({sent, msBetween(sent, Clock::now())});
  }
  // White resigns, whoever is to move.
  chess::Game over = g;
  over.Over = true;
  over.Result = chess::BlackWins;
  const std::string last = chess::BoardBlock(over.Render());
  p->White->Send(std::string(chess::ResignWord) + "\n", waitMs);
  for (Conn* c : {p->White.get(), p->Black.get()}) {
    std::string rest;
    if (!c->ReadToClose(rest, waitMs) || (!rest.empty() && rest != last)) {
      r.Why = "in " + p->RoomID + ": after the resignation got " + shown(rest);
      return;
    }
  }
  r.Completed = true;
}

LoneArrivals ArriveAlone(int port, int players, int gapMs, int waitMs) {
  std::mutex m;
  std::condition_variable claimedCv;
  // The first of a room's two honest players to read its MATCHED line leaves
  // its connection here for the second, who plays the game with both.
  std::map<std::string, std::unique_ptr<Conn>> left;
  LoneArrivals out;
  const auto note = [&](int LoneArrivals::*count, const std::string& why) {
    std::lock_guard lock(m);
    ++(out.*count);
    if (!why.empty() && out.Why.size() < 3) out.Why.push_back(why);
  };
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < players; ++i) {
    threads.emplace_back([&, i] {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(gapMs) * i);
      auto c = std::make_unique<Conn>(port);
      std::string why;
      const auto hello = greet(*c, waitMs, why);
      if (!hello) {
        note(&LoneArrivals::Unpaired, why);
        return;
      }
      {
        std::lock_guard lock(m);
        ++out.Players;
      }
      std::string line = c->ReadLine(waitMs);
      if (line == std::string(chess::WaitingWord) + "\n") line = c->ReadLine(waitMs);
      std::optional<std::string> room = matchedRoom(line, "WHITE");
      const bool white = room.has_value();
      if (!white) room = matchedRoom(line, "BLACK");
      if (!room) {
        note(&LoneArrivals::Unpaired, line.empty() ? silence(*c, "MATCHED", waitMs)
                                                   : "expected MATCHED, got " + shown(line));
        return;
      }
      const double matchedMs = msBetween(*hello, Clock::now());
      const std::string opening = c->Read(openingBlock().size(), 1000);
      std::unique_lock lock(m);
      out.MatchedMs.push_back(matchedMs);
      auto partner = left.find(*room);
      if (partner == left.end()) {
        // The first of the two: wait for the second to take the connection.
        left.emplace(*room, std::move(c));
        const bool taken = claimedCv.wait_for(lock, std::chrono::seconds(2), [&] {
          auto at = left.find(*room);
          return at != left.end() && !at->second;
        });
        left.erase(*room);
        if (!taken) {
          ++out.Strangers;
          if (out.Why.size() < 3) {
            out.Why.push_back("paired in " + *room + " with a connection not ours" +
                              (opening != openingBlock() ? " (the room closed at once)" : ""));
          }
        }
        return;
      }
      Pair p;
      (white ? p.Black : p.White) = std::move(partner->second);
      (white ? p.White : p.Black) = std::move(c);
      p.RoomID = *room;
      out.HonestOpponents += 2;
      claimedCv.notify_all();
      lock.unlock();
      PairResult r;
      const bool played = opening == openingBlock() && PlayGame(p, waitMs, r);
      if (opening != openingBlock()) r.Why = "in " + p.RoomID + ": wrong opening block";
      lock.lock();
      if (played) {
        out.Completed += 2;
      } else if (out.Why.size() < 3) {
        out.Why.push_back(r.Why);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::sort(out.MatchedMs.begin(), out.MatchedMs.end());
  return out;
}

}  // namespace chess::hostile
