// chess-match: games between UCI engines (our `chess uci` at its levels,
// Stockfish at its UCI_Elo settings, anything else that speaks UCI), played
// from a book of balanced openings with both colours, refereed move by move,
// with the score, the Elo difference and its interval, the reply times, and
// the games as PGN.
//
// The parts: uci.cpp drives one engine process over its pipes; referee.cpp
// keeps the game and says when and how it ended; book.cpp holds the openings;
// stats.cpp the Elo and time figures; runner.cpp the schedule, the worker
// threads and the report; options.cpp the command line.
//
// Threads: the runner's workers each own the engine processes they started and
// share only the game queue, the results and the PGN file (under one mutex).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/lines.h"
#include "board/board.h"
#include "game/game.h"
#include "testkit/testkit.h"

namespace chess::match {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Engines.

// How to start an engine and what to set before its first game.
struct EngineConfig {
  std::string Name;                 // as the report and the PGN call it
  std::vector<std::string> Argv;    // the program (a path, or a name looked up in PATH) and its arguments
  std::vector<std::pair<std::string, std::string>> Options;  // setoption, in this order
  // > 0: this engine gets `go movetime` this long whatever the match's time
  // control, so that an engine with a budget of its own (a level) can meet
  // one at a fixed time.
  int MoveTimeMs = 0;
};

// Reads "name=N,cmd=PROGRAM[,arg=A]...[,opt.NAME=VALUE]...[,movetime=MS]": fields separated
// by commas (so option names may hold spaces, as "opt.Skill Level=5"). Fails
// naming the field that is wrong.
Expected<EngineConfig> ParseEngineConfig(std::string_view text);

// Stockfish at a UCI_Elo setting, named "sf-ELO".
EngineConfig StockfishAt(const std::string& program, int elo);

// The program's path: `program` itself when it holds a slash, else the first
// executable of that name in PATH (then /usr/games). Empty when none.
std::string FindProgram(const std::string& program);

// What an engine did wrong without ending the game at once.
struct ProtocolFault {
  std::string Line;    // the line received, or what was missing
  std::string Reason;
};

// Why an `info` line is malformed (an unknown field, a field without its
// number, a score that is neither cp nor mate); nothing when it is sound.
std::optional<std::string> CheckInfoLine(std::string_view line);

// One engine process spoken to over UCI. Not thread-safe: one worker uses it.
// The process is ended by its pid when the object goes.
class UciEngine {
 public:
  explicit UciEngine(EngineConfig config) : config_(std::move(config)) {}
  ~UciEngine() { Quit(); }
  UciEngine(const UciEngine&) = delete;
  UciEngine& operator=(const UciEngine&) = delete;

  // Starts the process and goes through uci/uciok, the options and
  // isready/readyok, each within `patience`. Fails with what went wrong.
  Expected<bool> Start(Ms patience);
  bool Running() const { return child_ != nullptr; }

  // True when the engine announced an option of that name (case ignored, as
  // UCI has it).
  bool HasOption(std::string_view name) const;
  void SetOption(const std::string& name, const std::string& value);

  // ucinewgame, then isready until readyok within `patience`.
  Expected<bool> NewGame(Ms patience);

  // The answer to one `go`.
  struct Reply {
    enum Kind { Move, Timeout, Ended, Malformed } How = Ended;
    std::string Text;   // the move as the engine wrote it (Move), or the bad line (Malformed)
    double Millis = 0;  // from writing `go` to reading `bestmove`
  };

  // isready until readyok, then writes `position` and `go` and reads up to
  // `bestmove`, waiting until `limit` from that write. After a Timeout it sends `stop` and gives the
  // engine a moment to answer; then the process is ended if it did not.
  Reply Go(const std::string& position, const std::string& go, Ms limit);

  // quit, a short wait, then the kill by pid. Safe to call twice.
  void Quit();

  const std::string& Name() const { return config_.Name; }
  const EngineConfig& Config() const { return config_; }
  const std::string& IdName() const { return idName_; }
  // The score of the last info line that had one, from the mover's side, in
  // centipawns (a mate as +-100000); reset by each Go.
  std::optional<int> LastScore() const { return lastScore_; }
  // Faults seen since the last call, oldest first.
  std::vector<ProtocolFault> TakeFaults();

 private:
  enum class LineStatus { Line, Timeout, Ended };
  LineStatus readLine(Clock::time_point deadline, std::string& line);
  // Reads lines until one starting with `word`; the other lines are checked.
  LineStatus readUntil(std::string_view word, Clock::time_point deadline, std::string& line);
  void write(const std::string& text);
  void note(std::string line, std::string reason);
  void checkLine(const std::string& line);

  EngineConfig config_;
  std::unique_ptr<testkit::Child> child_;
  LineSplitter splitter_{1 << 16};
  std::vector<std::string> pending_;
  bool ended_ = false;
  std::string idName_;
  std::vector<std::string> optionNames_;
  std::vector<ProtocolFault> faults_;
  std::optional<int> lastScore_;
};

// The game.

// How a game ended.
enum class Ending {
  None,
  Checkmate,
  Stalemate,
  Threefold,
  FiftyMoves,
  InsufficientMaterial,
  PlyCap,
  IllegalMove,
  Time,
  EngineFailure,  // crashed, or answered `go` with something that is no move
};
// "checkmate", "threefold repetition", "loss on time", ...
std::string EndingName(Ending e);

struct GameEnd {
  GameResult Result = GameOngoing;
  Ending How = Ending::None;
  std::string Detail;  // e.g. the illegal move
};

// One game from its start position: the moves, checked, and the game's end by
// the rules (checkmate, stalemate, the draws) or by the ply cap.
class Referee {
 public:
  explicit Referee(const FenPosition& start = {NewBoard(), White, 0, 1})
      : record_(NewGameRecord(start)) {}

  // Plays a move in UCI coordinates (e2e4, e7e8q, e1g1) for the side to move.
  // Fails, leaving the game as it was, when it is malformed or not legal.
  Expected<bool> Play(std::string_view uci);

  // The end of the game by the rules after the moves so far (checkmate,
  // stalemate, threefold repetition, the fifty-move rule, insufficient
  // material), or by `plyCap` (plies played from the start, 0 for none);
  // nothing while it goes on.
  std::optional<GameEnd> Adjudicate(int plyCap) const;

  std::int64_t SideToMove() const { return record_.Turn(); }
  int Plies() const { return static_cast<int>(record_.Moves.size()); }
  const GameRecord& Record() const { return record_; }
  // "position startpos moves ..." (or "position fen ... moves ...").
  std::string PositionCommand() const;

 private:
  GameRecord record_;
};

// The book.

// A short, balanced opening: its name and its moves in UCI coordinates.
struct Opening {
  std::string Name;
  std::vector<std::string> Moves;
};

// The built-in book: 40 openings of six to twelve plies from the main systems
// (open, semi-open, closed and flank games), each within 60 centipawns by
// Stockfish's evaluation at depth 18 (chess-match --check-book), about what
// the first move alone is worth to White.
const std::vector<Opening>& BuiltInBook();

// Reads a book file: one opening a line, its UCI moves separated by spaces,
// optionally followed by "; name"; empty lines and lines from '#' skipped.
// Every line is replayed: fails naming the line and the move that is not legal.
Expected<std::vector<Opening>> ReadBook(const std::string& path);

// Replays the opening's moves; fails naming the first that is not legal.
Expected<bool> PlayOpening(const Opening& opening, Referee& referee);

// Figures.

// Wins, draws and losses from one side's point of view.
struct Score {
  int Wins = 0;
  int Draws = 0;
  int Losses = 0;

  int Games() const { return Wins + Draws + Losses; }
  double Points() const { return Wins + 0.5 * Draws; }
  // Points per game; 0.5 for no games.
  double Fraction() const;
};

// The Elo difference that an expected score `s` (0..1) stands for; -inf and
// +inf at 0 and 1.
double EloFromScore(double s);

// An Elo difference with its 95% interval. The interval is that of the mean
// score per game (its variance taken from the games' own wins, draws and
// losses; when all ended alike, Wilson's interval of as many win-or-lose
// games), turned into Elo; a bound at a score of 0 or 1 or beyond is infinite.
struct EloEstimate {
  double Elo = 0;
  double Low = 0;
  double High = 0;
  // The score's interval lies wholly above 50%.
  bool SignificantlyAbove = false;
};
EloEstimate EstimateElo(const Score& s);

// "+12", "-340", "+inf".
std::string FormatElo(double elo);

// Median, 99th percentile (nearest rank) and maximum of reply times in ms.
struct TimeSummary {
  std::size_t Count = 0;
  double Median = 0;
  double P99 = 0;
  double Max = 0;
};
TimeSummary SummarizeTimes(std::vector<double> millis);

// The match.

// How long an engine may think: a fixed time a move, a clock (base plus
// increment, per side), or a node or depth limit (time then only bounds a
// hang, by TimeoutMs). Exactly one of MoveTimeMs, BaseMs, Nodes, Depth is set.
struct TimeControl {
  int MoveTimeMs = 0;
  int BaseMs = 0;
  int IncMs = 0;
  std::int64_t Nodes = 0;
  int Depth = 0;
};

// Which engines meet: the first against every other (Gauntlet), each
// against the next in the list (Chain: levels against the one below).
enum class Schedule { Gauntlet, Chain };

struct MatchOptions {
  std::vector<EngineConfig> Engines;
  Schedule Pairings = Schedule::Gauntlet;
  int Games = 2;  // per pairing; each opening is played twice, with colours swapped
  int Concurrency = 1;
  TimeControl Time{100, 0, 0, 0, 0};
  // A reply later than the budget (the move time, or the clock left) by more
  // than this loses on time.
  int MarginMs = 100;
  // The wait for a reply under a node or depth limit before it counts as a hang.
  int TimeoutMs = 30000;
  int PlyCap = 400;
  std::uint64_t Seed = 1;
  std::vector<Opening> Book;  // empty: the built-in one
  std::string PgnPath;        // empty: no PGN
  std::string Event = "chess-match";
};

// A finished game.
struct PlayedGame {
  int Round = 0;  // 1-based, within the run
  std::string White;
  std::string Black;
  std::string OpeningName;
  Referee Game;
  GameEnd End;
};

// Reply times and faults of one engine in a pairing.
struct SideStats {
  std::vector<double> ReplyMillis;
  int IllegalMoves = 0;
  int TimeLosses = 0;
  int Failures = 0;
  int ProtocolFaults = 0;
  std::vector<std::string> FaultSamples;  // the first few, for the report
};

// One pairing's result from its first engine's (A's) point of view.
struct PairingResult {
  std::string A;
  std::string B;
  std::string ATime;  // A's time control, as the report shows it
  std::string BTime;
  Score ScoreA;
  std::map<Ending, int> Endings;
  SideStats SideA;
  SideStats SideB;
};

// Plays every pairing's games on Concurrency worker threads and returns the
// results in pairing order. `log` receives one line per finished game (and
// engine trouble); it may be called from any worker, one call at a time.
// Fails before any game when an engine cannot start or the PGN file cannot be
// opened.
Expected<std::vector<PairingResult>> RunMatch(const MatchOptions& options,
                                              const std::function<void(const std::string&)>& log);

// The report's lines for one pairing: the score, the Elo with its interval,
// the endings, each side's reply times and faults.
std::vector<std::string> FormatPairing(const PairingResult& r);

// Whether any engine of the results made an illegal move, lost on time,
// failed or broke the protocol.
bool AnyFault(const std::vector<PairingResult>& results);

// The game as PGN, from notation's writer.
std::string GameToPgn(const PlayedGame& g, const std::string& event);

// The book check.

// Each opening's final position evaluated by an engine to `depth`: the score
// in centipawns from White's side (mate scores as +-100000).
struct BookEval {
  std::string Name;
  int Centipawns = 0;
};
Expected<std::vector<BookEval>> EvaluateBook(const std::vector<Opening>& book, const EngineConfig& engine,
                                             int depth);

// The command line.

// What chess-match was asked to do.
struct CommandLine {
  MatchOptions Match;
  bool Help = false;
  bool Quiet = false;
  bool FailOnFault = false;
  bool CheckBook = false;
  int CheckDepth = 16;
  int MaxEval = 60;  // centipawns, for --check-book
  std::string StockfishPath;
};

extern const std::string_view UsageText;

// Reads the arguments (without the program name). `self` is this program's
// path, beside which the chess binary is looked for. Fails with a one-line
// message naming the bad argument.
Expected<CommandLine> ParseCommandLine(const std::vector<std::string>& args, const std::string& self);

}  // namespace chess::match
