/*
 * Turns lines of text commands into calls on the engine and prints its answers as lines. The
 * console wrapper supplies a reading and a writing callback, and the session splits each line into
 * words and acts on the first. A go starts one thread that searches and prints bestmove, while the
 * reading thread keeps taking commands. Commands that change the position, the options or the
 * engine first stop and join that thread, so those fields need no lock. Output from both threads
 * passes through one mutex, and the stop flag is shared between them.
 */
#include "uci/uci.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "ai/ai.h"
#include "base/lines.h"
#include "board/board.h"

namespace chess {

namespace {

constexpr std::string_view startFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr int defaultHash = 16;

// The views point into line's buffer, so they are good only while the caller keeps that line
// alive; whatever outlasts the command must be copied.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // Trailing blanks leave i equal to start at the end of the line; the test keeps that empty
    // word out.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Accepts a word only if all of it is a number that fits: "-5" passes, while "12x", "+5", an empty
// word and an overflowing value give nothing.
std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Rebuilds words from up to but not including to, with single spaces. A from past the end gives an
// empty string, which setOption relies on when there is no value.
std::string join(const std::vector<std::string_view>& w, std::size_t from, std::size_t to) {
  std::string s;
  for (std::size_t i = from; i < to && i < w.size(); ++i) {
    if (!s.empty()) s += ' ';
    s += w[i];
  }
  return s;
}

// The front end's state. The reading thread owns everything but the search:
// while `searching`, the search thread uses `engine` and the copies it took
// of the position and limits, and writes through `write` alone.
class UciSession {
 public:
  explicit UciSession(const std::function<void(std::string_view)>& writeLine)
      : writeLine_(writeLine) {
    start_ = ParseFEN(startFen).Value;
    current_ = start_.board.ScratchCopy();
  }
  // A std::thread destroyed while joinable ends the program, so the search is joined here even
  // when RunUci is left by an exception. After quit or endOfInput this does nothing.
  ~UciSession() { finishSearch(true); }

  // Handles one line; false after quit.
  bool handle(std::string_view line);
  // At the end of input: let a bounded search end by itself.
  void endOfInput() { finishSearch(infinite_); }

 private:
  void write(std::string_view line) {
    std::lock_guard lock(writeMutex_);
    writeLine_(line);
  }
  void problem(const std::string& what) { write("info string " + what); }

  void uci();
  void setOption(const std::vector<std::string_view>& w);
  void position(const std::vector<std::string_view>& w);
  void go(const std::vector<std::string_view>& w);
  void finishSearch(bool stopIt);
  void searchThread(FenPosition start, std::vector<Move> played, SearchLimits limits);
  void defaultOpponentThread(Board current, std::int64_t side, bool infinite);

  // A reference, not a copy: the caller's function must outlive the session.
  const std::function<void(std::string_view)>& writeLine_;
  std::mutex writeMutex_;

  Engine engine_{defaultHash};
  // start_, played_, current_ and sideToMove_ describe one position in two forms, the start plus
  // moves for engine_ and the resulting board for the default opponent. They must change together.
  FenPosition start_;
  std::vector<Move> played_;
  Board current_;  // the position after played_, for the default opponent
  std::int64_t sideToMove_ = White;
  int hashMb_ = defaultHash;
  int level_ = 0;
  bool limitStrength_ = false;
  int elo_ = LevelElo(MaxLevel);
  std::uint64_t seed_ = 0;
  // The opponent of `chess play` without a level, move for move: for
  // measuring the levels against it.
  bool defaultOpponent_ = false;

  std::thread thread_;
  // Given by address to engine_.Go and also the condition that a finished infinite search waits
  // for.
  std::atomic<bool> stop_{false};
  // Whether the latest go was infinite. Only the reading thread uses it; the search thread has its
  // own copy in its arguments.
  bool infinite_ = false;
  // An infinite search holds its bestmove until told to stop.
  std::mutex stopMutex_;
  std::condition_variable stopSignal_;
};

// The ranges and defaults announced here are written again in setOption and in the field
// initialisers, so a change to one needs the other.
void UciSession::uci() {
  write("id name chess");
  write("id author the chess developers");
  write("option name Hash type spin default " + std::to_string(defaultHash) + " min 1 max 4096");
  write("option name Threads type spin default 1 min 1 max " + std::to_string(MaxThreads));
  write("option name Level type spin default 0 min 0 max " + std::to_string(MaxLevel));
  write("option name UCI_LimitStrength type check default false");
  write("option name UCI_Elo type spin default " + std::to_string(LevelElo(MaxLevel)) + " min " +
        std::to_string(LevelElo(MinLevel)) + " max " + std::to_string(LevelElo(MaxLevel)));
  write("option name Seed type spin default 0 min 0 max 2147483647");
  write("option name DefaultOpponent type check default false");
  write("uciok");
}

void UciSession::setOption(const std::vector<std::string_view>& w) {
  // setoption name <name words> [value <value words>]
  if (w.size() < 3 || w[1] != "name") {
    problem("setoption needs: setoption name <name> [value <value>]");
    return;
  }
  // The first "value" ends the name, which may have several words. "setoption name Skill Level
  // value 4" gives valueAt 4, name "Skill Level" and value "4". Without it valueAt stays at the
  // end and the value is empty.
  std::size_t valueAt = w.size();
  for (std::size_t i = 2; i < w.size(); ++i) {
    if (w[i] == "value") {
      valueAt = i;
      break;
    }
  }
  const std::string name = join(w, 2, valueAt);
  const std::string value = join(w, valueAt + 1, w.size());
  // Reports a bad value itself and returns nothing, so callers just skip the assignment and the
  // old setting stays.
  const auto spin = [&](std::int64_t lo, std::int64_t hi) -> std::optional<std::int64_t> {
    const std::optional<std::int64_t> v = number(value);
    if (!v || *v < lo || *v > hi) {
      problem("option " + name + " needs a number from " + std::to_string(lo) + " to " +
              std::to_string(hi) + ", not '" + value + "'");
      return std::nullopt;
    }
    return v;
  };
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  };
  // Names match in any ASCII case, while messages repeat the name as it was typed.
  const std::string key = lower(name);
  if (key == "hash") {
    if (auto v = spin(1, 4096)) {
      hashMb_ = static_cast<int>(*v);
      engine_.SetHash(hashMb_);
    }
  } else if (key == "threads") {
    if (auto v = spin(1, MaxThreads)) engine_.SetThreads(static_cast<int>(*v));
  } else if (key == "level" || key == "skill level") {
    if (auto v = spin(0, MaxLevel)) level_ = static_cast<int>(*v);
  } else if (key == "uci_limitstrength" || key == "defaultopponent") {
    if (value == "true" || value == "false") {
      (key == "uci_limitstrength" ? limitStrength_ : defaultOpponent_) = value == "true";
    } else {
      problem("option " + name + " needs true or false, not '" + value + "'");
    }
  } else if (key == "uci_elo") {
    if (auto v = spin(LevelElo(MinLevel), LevelElo(MaxLevel))) elo_ = static_cast<int>(*v);
  } else if (key == "seed") {
    if (auto v = spin(0, 2147483647)) seed_ = static_cast<std::uint64_t>(*v);
  } else {
    problem("no such option: " + name);
  }
}

// Works on locals and stores them only at the end, so a command that fails anywhere leaves the
// previous position in place.
void UciSession::position(const std::vector<std::string_view>& w) {
  if (w.size() < 2) {
    problem("position needs startpos or fen <fen>");
    return;
  }
  // With "position fen", six fields and "moves", movesAt is 8: the FEN is words 2 to 7 and the
  // moves start at 9. Without "moves" the loop over moves never runs.
  std::size_t movesAt = w.size();
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i] == "moves") {
      movesAt = i;
      break;
    }
  }
  Expected<FenPosition> start;
  if (w[1] == "startpos") {
    start = ParseFEN(startFen);
    if (movesAt > 2) {
      problem("position startpos takes no more before moves: " + join(w, 2, movesAt));
      return;
    }
  } else if (w[1] == "fen") {
    start = ParseFEN(join(w, 2, movesAt));
    if (!start.ok()) {
      problem(start.Err->Message);
      return;
    }
    // A FEN can parse and still be no playable position, such as a board without kings.
    if (std::optional<Error> err = CheckPosition(start.Value)) {
      problem("illegal position: " + err->Message);
      return;
    }
  } else {
    problem("position needs startpos or fen <fen>, not " + std::string(w[1]));
    return;
  }
  Board b = start.Value.board.ScratchCopy();
  std::int64_t side = start.Value.SideToMove;
  std::vector<Move> played;
  for (std::size_t i = movesAt + 1; i < w.size(); ++i) {
    // Each move is read against the board left by the ones before it, then checked for the side
    // whose turn it is.
    const Expected<Move> m = b.ParseMove(w[i]);
    if (!m.ok() || !b.isLegalMove(m.Value, side)) {
      problem("illegal move " + std::string(w[i]) + " (the position is unchanged)");
      return;
    }
    b.applyMove(m.Value);
    side = Opponent(side);
    played.push_back(m.Value);
  }
  start_ = start.Value;
  played_ = std::move(played);
  current_ = std::move(b);
  sideToMove_ = side;
}

// A word it cannot use is reported and skipped, and the search starts all the same. No earlier
// thread may still be joinable, since assigning over one ends the program; handle sees to that.
void UciSession::go(const std::vector<std::string_view>& w) {
  SearchLimits limits;
  // An even number of played moves leaves the starting side to move. Black to start with one move
  // played compares false with false, so it is White's turn.
  const bool whiteToMove = (start_.SideToMove == White) == (played_.size() % 2 == 0);
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string_view k = w[i];
    if (k == "infinite") {
      limits.Infinite = true;
      continue;
    }
    if (k == "ponder") continue;  // searched like any other go; ponderhit is not needed then
    if (k == "searchmoves") {
      problem("searchmoves is not supported; searching every move");
      // Skips the move list by shape: "e2e4" and "e7e8q" have a rank digit second, whereas "depth"
      // does not and is read as the next keyword.
      while (i + 1 < w.size() && w[i + 1].size() >= 4 && w[i + 1].size() <= 5 &&
             w[i + 1][1] >= '1' && w[i + 1][1] <= '8')
        ++i;
      continue;
    }
    static constexpr std::string_view valued[] = {"depth", "nodes", "movetime",  "wtime", "btime",
                                                  "winc",  "binc",  "movestogo", "mate"};
    if (std::find(std::begin(valued), std::end(valued), k) == std::end(valued)) {
      problem("go: unknown word " + std::string(k));
      continue;
    }
    const std::optional<std::int64_t> v = i + 1 < w.size() ? number(w[i + 1]) : std::nullopt;
    if (!v) {
      // The next word is not consumed, so in "go depth nodes 100" the nodes limit still counts.
      problem("go: " + std::string(k) + " needs a number");
      continue;
    }
    ++i;
    // A clock may have run below zero on the GUI's side: that is no time left.
    const std::int64_t n = *v;
    // Clamping before the cast keeps a huge number from being cut down to an arbitrary int.
    if (k == "depth") limits.Depth = static_cast<int>(std::clamp<std::int64_t>(n, 1, 99));
    // Mate counts full moves and depth counts single ones: mate 3 searches to depth 6.
    if (k == "mate") limits.Depth = static_cast<int>(std::clamp<std::int64_t>(2 * n, 1, 99));
    if (k == "nodes") limits.Nodes = std::max<std::int64_t>(n, 1);
    if (k == "movetime") limits.MoveTimeMs = std::max<std::int64_t>(n, 1);
    if (k == "movestogo") limits.MovesToGo = static_cast<int>(std::clamp<std::int64_t>(n, 0, 1000));
    // Only the clock of the side to move is kept; the other side's is read and dropped.
    if (k == (whiteToMove ? "wtime" : "btime")) limits.TimeLeftMs = std::max<std::int64_t>(n, 0);
    if (k == (whiteToMove ? "winc" : "binc")) limits.IncrementMs = std::max<std::int64_t>(n, 0);
  }
  limits.Level = limitStrength_ ? LevelForElo(elo_) : level_;
  limits.Seed = seed_;
  // Still true after an earlier stop, so it must be cleared before the thread starts or the new
  // search would see it at once.
  stop_ = false;
  infinite_ = limits.Infinite;
  if (defaultOpponent_) {
    // Its search has no limits to obey: it always looks three plies ahead.
    thread_ = std::thread(&UciSession::defaultOpponentThread, this, current_.ScratchCopy(),
                          sideToMove_, limits.Infinite);
    return;
  }
  // std::thread copies these arguments, so the search does not read the session's position fields.
  thread_ = std::thread(&UciSession::searchThread, this, start_, played_, limits);
}

// GetBestMove is given no stop flag, so a stop during it waits in finishSearch until the move is
// found.
void UciSession::defaultOpponentThread(Board current, std::int64_t side, bool infinite) {
  const Expected<std::string> best = GetBestMove(current, side);
  if (infinite) {
    std::unique_lock lock(stopMutex_);
    stopSignal_.wait(lock, [&] { return stop_.load(); });
  }
  write("bestmove " + (best.ok() ? best.Value : std::string("0000")));
}

void UciSession::searchThread(FenPosition start, std::vector<Move> played, SearchLimits limits) {
  const auto onInfo = [&](const SearchInfo& info) {
    std::string line = "info depth " + std::to_string(info.Depth) + " seldepth " +
                       std::to_string(info.SelDepth) + " score ";
    line += info.MateIn ? "mate " : "cp ";
    line += std::to_string(info.MateIn ? info.MateIn : info.ScoreCp);
    // A search under one millisecond counts as one, avoiding division by zero: 5000 nodes in 0 ms
    // give 5000000 nps.
    const std::int64_t nps = info.Nodes * 1000 / std::max<std::int64_t>(info.TimeMs, 1);
    line += " nodes " + std::to_string(info.Nodes) + " nps " + std::to_string(nps) + " time " +
            std::to_string(info.TimeMs) + " pv";
    for (const Move& m : info.Pv) {
      line += ' ';
      line += MoveToAlgebraic(m);
    }
    write(line);
  };
  const Expected<Move> best = engine_.Go(start, played, limits, &stop_, onInfo);
  // The search may end by itself, but bestmove is held until stop_ is set. Testing the flag under
  // the lock covers a stop that came before the wait.
  if (limits.Infinite) {
    std::unique_lock lock(stopMutex_);
    stopSignal_.wait(lock, [&] { return stop_.load(); });
  }
  if (!best.ok()) {
    // Mate and stalemate are ordinary answers, so they give only the null move. This compares the
    // engine's message text, which must stay in step.
    if (best.Err->Message != "no legal moves") problem(best.Err->Message);
    write("bestmove 0000");
  } else {
    write("bestmove " + MoveToAlgebraic(best.Value));
  }
}

// Returns once the search has printed its bestmove. With stopIt false an infinite search would
// never end, which is why endOfInput passes infinite_.
void UciSession::finishSearch(bool stopIt) {
  if (!thread_.joinable()) return;
  if (stopIt) {
    // Without this lock the flag could be set between the search thread's test and its sleep; the
    // notification would be lost and join would hang.
    std::lock_guard lock(stopMutex_);
    stop_ = true;
  }
  stopSignal_.notify_all();
  thread_.join();
}

bool UciSession::handle(std::string_view line) {
  // The mark for an overlong line, which readLine hands over in place of the text; the session
  // goes on.
  if (!line.empty() && line[0] == '\0') {
    problem("line too long");
    return true;
  }
  const std::vector<std::string_view> w = words(line);
  if (w.empty()) return true;
  const std::string_view cmd = w[0];
  if (cmd == "quit") {
    finishSearch(true);
    return false;
  }
  // Answered without joining the search, so the reply comes while it runs.
  if (cmd == "isready") {
    write("readyok");
    return true;
  }
  if (cmd == "stop") {
    finishSearch(true);
    return true;
  }
  if (cmd == "ponderhit") return true;
  if (cmd == "debug" || cmd == "register") return true;
  // Unknown commands are turned away before finishSearch, so a mistyped line does not end a
  // running search.
  if (cmd != "uci" && cmd != "setoption" && cmd != "ucinewgame" && cmd != "position" &&
      cmd != "go") {
    problem("unknown command: " + std::string(cmd));
    return true;
  }
  // Everything below changes what a search reads: a search still running is
  // stopped first, and prints its bestmove.
  finishSearch(true);
  if (cmd == "uci") uci();
  if (cmd == "setoption") setOption(w);
  if (cmd == "ucinewgame") engine_.Clear();
  if (cmd == "position") position(w);
  if (cmd == "go") go(w);
  return true;
}

}  // namespace

int RunUci(const std::function<std::optional<std::string>()>& readLine,
           const std::function<void(std::string_view)>& writeLine) {
  UciSession session(writeLine);
  while (std::optional<std::string> line = readLine()) {
    if (!session.handle(*line)) return 0;
  }
  session.endOfInput();
  return 0;
}

int RunUciOnConsole() {
  BlockingLineReader reader(STDIN_FILENO, 1 << 20);
  const auto readLine = [&]() -> std::optional<std::string> {
    while (true) {
      ReadResult r = reader.ReadLine();
      if (r.Status == ReadStatus::TooLong) {
        // The rest of the line is dropped so that its tail is not taken for a new command.
        if (!reader.DiscardRestOfLine()) return std::nullopt;
        return std::string(1, '\0');
      }
      // A last line without a line feed arrives with End and some text; it is still handled, and
      // the end is reported on the next read.
      if (r.Status == ReadStatus::End && r.Text.empty()) return std::nullopt;
      if (!r.Text.empty() && r.Text.back() == '\n') r.Text.pop_back();
      return r.Text;
    }
  };
  const auto writeLine = [](std::string_view line) {
    std::string s(line);
    s += '\n';
    std::fwrite(s.data(), 1, s.size(), stdout);
    // Output to a pipe is buffered in blocks, so without the flush a GUI could wait for a reply
    // that was already written.
    std::fflush(stdout);
  };
  return RunUci(readLine, writeLine);
}

}  // namespace chess
