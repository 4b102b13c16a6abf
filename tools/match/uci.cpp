// One UCI engine as a child process: the handshake, the options, a move asked
// for and waited for within a limit, and every line it sends checked.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "base/text.h"
#include "tools/match/match.h"

namespace chess::match {

namespace {

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// One leading minus is allowed and the rest must be digits: -35 passes, while an empty string, a
// lone minus and +5 do not.
bool isNumber(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::string FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return isExecutable(program) ? program : "";
  return testkit::FindProgram(program).value_or("");
}

Expected<EngineConfig> ParseEngineConfig(std::string_view text) {
  EngineConfig config;
  std::size_t begin = 0;
  // begin equals the size for an empty text or after a trailing comma, and that empty field is
  // skipped. For name=a,cmd=b (12 characters) begin goes 0, 7, 13 and the loop ends.
  while (begin <= text.size()) {
    const std::size_t end = std::min(text.find(',', begin), text.size());
    const std::string_view field = text.substr(begin, end - begin);
    begin = end + 1;
    if (field.empty()) continue;
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return {{}, Error{"engine field without a value: " + std::string(field)}};
    }
    const std::string key(field.substr(0, eq));
    const std::string value(field.substr(eq + 1));
    if (key == "name") {
      config.Name = value;
    } else if (key == "cmd") {
      if (!config.Argv.empty()) return {{}, Error{"engine has two cmd fields"}};
      config.Argv.push_back(value);
    } else if (key == "arg") {
      if (config.Argv.empty()) return {{}, Error{"engine arg before its cmd: " + value}};
      config.Argv.push_back(value);
    } else if (key == "movetime") {
      const int ms = std::atoi(value.c_str());
      // atoi reads 100ms as 100, so isNumber is what refuses trailing text; the sign test refuses
      // 0 and negative times.
      if (ms <= 0 || !isNumber(value)) return {{}, Error{"engine movetime needs milliseconds: " + value}};
      config.MoveTimeMs = ms;
    } else if (key.starts_with("opt.") && key.size() > 4) {
      config.Options.emplace_back(key.substr(4), value);
    } else {
      return {{}, Error{"unknown engine field: " + key + " (name, cmd, arg, opt.NAME, movetime)"}};
    }
  }
  if (config.Argv.empty()) return {{}, Error{"engine without cmd: " + std::string(text)}};
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole program name is kept;
  // /usr/bin/foo becomes foo.
  if (config.Name.empty()) config.Name = config.Argv.front().substr(config.Argv.front().rfind('/') + 1);
  return {config, std::nullopt};
}

// UCI_Elo has effect only with UCI_LimitStrength on, so both are set, and Start refuses an engine
// that lacks either.
EngineConfig StockfishAt(const std::string& program, int elo) {
  return EngineConfig{"sf-" + std::to_string(elo),
                    {program},
                    {{"UCI_LimitStrength", "true"}, {"UCI_Elo", std::to_string(elo)}}};
}

// Returns nothing for an acceptable line, otherwise the reason it is refused. Each field that does
// not end the check leaves i on its last word, so the loop's step lands on the next key: in info
// depth 12 score cp -35 lowerbound nodes 900, the keys are met at 1, 3 and 7.
std::optional<std::string> CheckInfoLine(std::string_view line) {
  const std::vector<std::string> w = words(line);
  if (w.empty() || w[0] != "info") return "not an info line";
  // Fields followed by one number.
  static const std::vector<std::string> numeric = {"depth",  "seldepth", "time",      "nodes",
                                                   "multipv", "currmovenumber", "hashfull", "nps",
                                                   "tbhits", "sbhits",   "cpuload"};
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string& key = w[i];
    if (key == "string") return std::nullopt;  // the rest is free text
    if (std::find(numeric.begin(), numeric.end(), key) != numeric.end()) {
      if (i + 1 >= w.size() || !isNumber(w[i + 1])) return key + " without its number";
      ++i;
    } else if (key == "score") {
      if (i + 2 >= w.size() || (w[i + 1] != "cp" && w[i + 1] != "mate") || !isNumber(w[i + 2])) {
        return "score is neither cp N nor mate N";
      }
      i += 2;
      while (i + 1 < w.size() && (w[i + 1] == "lowerbound" || w[i + 1] == "upperbound")) ++i;
    } else if (key == "wdl") {
      if (i + 3 >= w.size() || !isNumber(w[i + 1]) || !isNumber(w[i + 2]) || !isNumber(w[i + 3])) {
        return "wdl without its three numbers";
      }
      i += 3;
    } else if (key == "currmove") {
      if (i + 1 >= w.size()) return "currmove without its move";
      ++i;
    } else if (key == "pv" || key == "refutation" || key == "currline") {
      if (i + 1 >= w.size()) return key + " without moves";
      return std::nullopt;  // moves to the end of the line
    } else {
      return "unknown info field: " + key;
    }
  }
  return std::nullopt;
}

void UciEngine::write(const std::string& text) {
  if (child_) child_->Write(text);
}

void UciEngine::note(std::string line, std::string reason) {
  faults_.push_back({std::move(line), std::move(reason)});
}

// The swap leaves faults_ empty, so a fault is handed out once; Start does not clear the list.
std::vector<ProtocolFault> UciEngine::TakeFaults() {
  std::vector<ProtocolFault> out;
  out.swap(faults_);
  return out;
}

// Gives the next line without its line end. Lines already split off are handed out first, even
// past the deadline or after the stream ended; the pipe is polled only when none is left.
UciEngine::LineStatus UciEngine::readLine(Clock::time_point deadline, std::string& line) {
  for (;;) {
    if (std::optional<ReadResult> r = splitter_.Next()) {
      if (r->Status == ReadStatus::TooLong) {
        note("", "a line longer than 64 KiB");
        continue;
      }
      line = r->Text;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      return LineStatus::Line;
    }
    if (ended_ || !child_) return LineStatus::Ended;
    // One look at the pipe even when the deadline has passed, so that what
    // is already there is read.
    const auto left = std::max<long long>(
        0, std::chrono::duration_cast<Ms>(deadline - Clock::now()).count());
    pollfd p{child_->OutputFd(), POLLIN, 0};
    // A wait is cut into slices of at most a second, which also keeps the value within an int:
    // 2500 ms left means polls of about 1000, 1000 and 500.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) {
      ended_ = true;
      continue;
    }
    // Only a look made with no time left counts as a timeout; an earlier empty slice goes round
    // again.
    if (n == 0 && left == 0) return LineStatus::Timeout;
    if (n <= 0) continue;
    char buf[8192];
    const ssize_t got = ::read(child_->OutputFd(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The stream is over or broken. An unfinished last line is still handed out, as an engine
      // may exit without a final line feed; ended_ is already set for the calls after it.
      ended_ = true;
      const std::string rest = splitter_.Rest();
      if (!rest.empty()) {
        line = rest;
        return LineStatus::Line;
      }
      continue;
    }
    splitter_.Append(std::string_view(buf, static_cast<std::size_t>(got)));
  }
}

// Receives the lines readUntil was not waiting for, so a bestmove seen here came while only a
// readyok was due.
void UciEngine::checkLine(const std::string& line) {
  const std::vector<std::string> w = words(line);
  if (w.empty()) return;  // an empty line harms nobody (Stockfish prints one after its id)
  if (w[0] == "info") {
    if (std::optional<std::string> why = CheckInfoLine(line)) {
      note(line, *why);
      return;
    }
    // The scan stops at string because free text may contain the word score. A later score
    // overwrites an earlier one, so lastScore_ holds the newest.
    for (std::size_t i = 1; i + 2 < w.size() && w[i] != "string"; ++i) {
      if (w[i] != "score") continue;
      const int v = std::atoi(w[i + 2].c_str());
      // A mate becomes a fixed large value that keeps the sign of its count: cp 45 gives 45, mate
      // -3 gives -100000.
      lastScore_ = w[i + 1] == "cp" ? v : (v >= 0 ? 100000 : -100000);
    }
    return;
  }
  if (w[0] == "bestmove") {
    note(line, "bestmove without a go");
    return;
  }
  if (w[0] == "readyok" || w[0] == "id" || w[0] == "option" || w[0] == "uciok" ||
      w[0] == "copyprotection" || w[0] == "registration") {
    return;
  }
  // Engines greet with a banner before `uci` (Stockfish names itself); any
  // other line outside the protocol is worth a mention.
  note(line, "not a UCI line");
}

// Reads until the first word of a line equals word and leaves that line in the output argument;
// any other status from readLine is passed on. The deadline is one for the whole wait, not per
// line.
UciEngine::LineStatus UciEngine::readUntil(std::string_view word, Clock::time_point deadline,
                                           std::string& line) {
  for (;;) {
    const LineStatus st = readLine(deadline, line);
    if (st != LineStatus::Line) return st;
    const std::vector<std::string> w = words(line);
    if (!w.empty() && w[0] == word) return st;
    // Lines before uciok go unchecked, which lets a banner pass without a fault.
    if (word == "bestmove" || word == "readyok") checkLine(line);
    if (word == "uciok" && !w.empty()) {
      if (w[0] == "id" && w.size() >= 3 && w[1] == "name") {
        idName_ = std::string(TrimSpace(line.substr(line.find("name") + 4)));
      } else if (w[0] == "option" && w.size() >= 3 && w[1] == "name") {
        // The name runs up to " type ".
        const std::size_t from = line.find("name") + 5;
        // Option names may contain blanks, so the line is cut by position and not by words: option
        // name Clear Hash type button has from at 12 and to at 22, giving Clear Hash.
        const std::size_t to = line.find(" type ", from);
        optionNames_.push_back(std::string(
            TrimSpace(line.substr(from, to == std::string::npos ? std::string::npos : to - from))));
      }
    }
  }
}

// A process still held is ended first. On any failure child_ ends up empty, so NewGame and Go then
// do nothing. The patience applies to each of the two waits, so the call can take about twice as
// long.
Expected<bool> UciEngine::Start(Ms patience) {
  Quit();
  const std::string program = FindProgram(config_.Argv.front());
  if (program.empty()) return {false, Error{config_.Name + ": no program " + config_.Argv.front()}};
  std::vector<std::string> argv = config_.Argv;
  argv.front() = program;
  testkit::ChildOptions co;
  co.DieWithParent = true;
  co.SeparateErrors = false;
  child_ = std::make_unique<testkit::Child>(argv, co);
  if (!child_->Running()) {
    child_.reset();
    return {false, Error{config_.Name + ": could not start " + program}};
  }
  // State of a former process must go: Quit may have left ended_ true, and readLine would then
  // report Ended at once. The limit 1 << 16 is the 64 KiB named in readLine's fault.
  splitter_ = LineSplitter(1 << 16);
  ended_ = false;
  optionNames_.clear();
  write("uci\n");
  std::string line;
  LineStatus st = readUntil("uciok", Clock::now() + patience, line);
  if (st != LineStatus::Line) {
    Quit();
    return {false, Error{config_.Name + (st == LineStatus::Timeout ? ": no uciok in time" : ": ended before uciok")}};
  }
  for (const auto& [name, value] : config_.Options) {
    if (!HasOption(name)) {
      Quit();
      return {false, Error{config_.Name + ": the engine has no option " + name}};
    }
    SetOption(name, value);
  }
  // The readyok shows that the engine has worked through the options sent before it.
  write("isready\n");
  st = readUntil("readyok", Clock::now() + patience, line);
  if (st != LineStatus::Line) {
    Quit();
    return {false, Error{config_.Name + (st == LineStatus::Timeout ? ": no readyok in time" : ": ended before readyok")}};
  }
  return {true, std::nullopt};
}

bool UciEngine::HasOption(std::string_view name) const {
  return std::any_of(optionNames_.begin(), optionNames_.end(),
                     [&](const std::string& o) { return sameName(o, name); });
}

void UciEngine::SetOption(const std::string& name, const std::string& value) {
  write("setoption name " + name + " value " + value + "\n");
}

Expected<bool> UciEngine::NewGame(Ms patience) {
  if (!child_) return {false, Error{config_.Name + ": not running"}};
  write("ucinewgame\nisready\n");
  std::string line;
  const LineStatus st = readUntil("readyok", Clock::now() + patience, line);
  if (st != LineStatus::Line) {
    return {false, Error{config_.Name + (st == LineStatus::Timeout ? ": no readyok in time" : ": ended")}};
  }
  return {true, std::nullopt};
}

// Both strings are complete UCI commands without a line feed. Text holds the move, or the whole
// line when it is malformed; Millis is set only once the go was sent.
UciEngine::Reply UciEngine::Go(const std::string& position, const std::string& go, Ms limit) {
  Reply reply;
  if (!child_) return reply;
  // isready first: whatever the engine sent after its last answer (a second
  // bestmove, say) comes before its readyok, so it is checked and counted
  // there instead of passing for the answer to this go. The clock starts
  // after the readyok.
  write("isready\n");
  std::string line;
  const LineStatus ready = readUntil("readyok", Clock::now() + std::max(limit, Ms(1000)), line);
  if (ready != LineStatus::Line) {
    reply.How = ready == LineStatus::Ended ? Reply::Ended : Reply::Timeout;
    if (ready == LineStatus::Timeout) Quit();
    return reply;
  }
  // Reset after the readyok, so that info lines left from an earlier search cannot supply this
  // move's score.
  lastScore_.reset();
  const Clock::time_point start = Clock::now();
  write(position + "\n" + go + "\n");
  const LineStatus st = readUntil("bestmove", start + limit, line);
  reply.Millis = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (st == LineStatus::Ended) {
    reply.How = Reply::Ended;
    return reply;
  }
  if (st == LineStatus::Timeout) {
    reply.How = Reply::Timeout;
    // A late answer must not be taken for the next move's: stop the search
    // and read its bestmove, or end the process.
    write("stop\n");
    // The late move is dropped: the reply stays a Timeout even when the bestmove arrives within
    // this second.
    if (readUntil("bestmove", Clock::now() + Ms(1000), line) != LineStatus::Line) Quit();
    return reply;
  }
  const std::vector<std::string> w = words(line);
  // Accepts bestmove e2e4 and bestmove e2e4 ponder e7e5, and no other word count. The move itself
  // is not examined, so bestmove (none) comes back as a Move with the text (none).
  if (w.size() < 2 || (w.size() != 2 && w.size() != 4) || (w.size() == 4 && w[2] != "ponder")) {
    reply.How = Reply::Malformed;
    reply.Text = line;
    return reply;
  }
  reply.How = Reply::Move;
  reply.Text = w[1];
  return reply;
}

// Does nothing without a process, so repeated calls are harmless. The engine gets 500 ms to leave
// by itself before SIGKILL.
void UciEngine::Quit() {
  if (!child_) return;
  write("quit\n");
  child_->CloseInput();
  if (!child_->Reap(Ms(500))) child_->Signal(SIGKILL);
  child_.reset();  // kills by pid if it still runs, and reaps it
  ended_ = true;
}

}  // namespace chess::match
