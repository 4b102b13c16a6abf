// chess-match's command line.
#include <charconv>
#include <cstdint>
#include <type_traits>

#include "tools/match/match.h"

namespace chess::match {

// Turns the argument list into a CommandLine, or stops at the first error and returns that
// instead. ParseCommandLine works in two passes: a loop over the arguments stores plain settings
// as it meets them but only collects the engine options, and a second loop builds the engines once
// both program paths are settled. The checks that need the whole line, on time controls, engine
// names and engine count, come after the loop they depend on. Number parsing is strict throughout,
// and messages made by bad() point to the help text below.
const std::string_view UsageText =
    "usage: chess-match [options] ENGINE ENGINE [ENGINE...]\n"
    "       chess-match --check-book [--book FILE] [--depth N] [--max-eval CP]\n"
    "Plays UCI engines against each other from a book of balanced openings, each\n"
    "opening with both colours, and prints per pairing the score, the Elo\n"
    "difference with its 95% interval, the endings and the reply times.\n"
    "Engines, in the order given (the first meets every other one):\n"
    "  --engine CONF         name=N,cmd=PROGRAM[,arg=A]...[,opt.NAME=VALUE]...\n"
    "                        [,movetime=MS]\n"
    "  --stockfish ELO[,..]  Stockfish with UCI_LimitStrength at UCI_Elo ELO (sf-ELO)\n"
    "  --level N[,..]        our engine, chess uci, at level N (level-N)\n"
    "                        (ELO:MS or N:MS: that engine always gets movetime MS)\n"
    "  --chess PATH          the chess program for --level (default: beside chess-match)\n"
    "  --stockfish-path P    the Stockfish program (default: stockfish on PATH)\n"
    "Schedule:\n"
    "  --chain               each engine against the one before it instead\n"
    "  --games N             games per pairing, even (default 2)\n"
    "  --concurrency N       games played at once (default 1)\n"
    "  --seed N              orders the openings; engines with a Seed option get one\n"
    "                        per game drawn from it (default 1)\n"
    "Time (one of):\n"
    "  --movetime MS         a fixed time a move (default 100)\n"
    "  --clock BASE+INC      a clock per side, in ms (e.g. 10000+100)\n"
    "  --nodes N | --depth N a node or depth limit a move\n"
    "  --margin MS           a reply later than its budget by more loses on time (100)\n"
    "  --timeout MS          under --nodes or --depth, the wait for a reply (30000)\n"
    "Games:\n"
    "  --plies N             the ply cap, drawn there (default 400; 0 for none)\n"
    "  --book FILE           openings, one a line in UCI moves (default: built in)\n"
    "  --pgn FILE            the games as PGN\n"
    "  --fail-on-fault       exit status 1 on any illegal move, loss on time, engine\n"
    "                        failure or protocol fault\n"
    "  --quiet               no line per game\n"
    "  --check-book          each opening's end evaluated by Stockfish at --depth\n"
    "                        (default 16); exit status 1 when one is beyond\n"
    "                        --max-eval centipawns (default 60)\n";

namespace {

// Accepts a string only when all of it is one decimal integer that fits 64 bits. from_chars takes
// no leading space or plus sign and reports overflow and empty input through ec; the test of p
// turns away leftovers, so "12x" fails although 12 was read.
std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty items are kept: "a,,b" gives "a", "" and "b", and an empty string gives one empty item.
// The callers' number check then rejects them instead of skipping them silently.
std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  // Uses <= because begin may equal the size after a trailing comma, which still yields one last
  // empty item. After the last item begin is size + 1, which ends the loop.
  while (begin <= s.size()) {
    const std::size_t end = std::min(s.find(',', begin), s.size());
    out.push_back(s.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

Error bad(const std::string& what) { return Error{what + " (chess-match --help)"}; }

}  // namespace

Expected<CommandLine> ParseCommandLine(const std::vector<std::string>& args, const std::string& self) {
  CommandLine c;
  // An alias into c, so whatever is set through m is part of the result returned at the end.
  MatchOptions& m = c.Match;
  // Keeps the directory this program was called with: "build/chess-match" gives "build/chess",
  // while a bare "chess-match" gives just "chess".
  std::string chess = self.find('/') != std::string::npos
                          ? self.substr(0, self.rfind('/') + 1) + "chess"
                          : "chess";
  c.StockfishPath = "stockfish";
  // Zero in a time field means that kind was not given; goFor in the runner picks the control by
  // testing which field is above zero.
  m.Time = {};
  int timeKinds = 0;
  // Engines are added once the whole line is read, so that --chess and
  // --stockfish-path apply wherever they stand.
  std::vector<std::pair<char, std::string>> engines;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Steps i onto the value, so the loop's own ++i then goes to the next option. `a` stays bound
    // to the option itself, which is why messages made after this call still name it. A missing
    // value leaves i alone.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    const auto count = [&](std::int64_t min, std::int64_t max) -> std::optional<std::int64_t> {
      const std::optional<std::string> v = value();
      if (!v) return std::nullopt;
      const std::optional<std::int64_t> n = number(*v);
      if (!n || *n < min || *n > max) return std::nullopt;
      return n;
    };
    std::optional<Error> failure;
    // Reads the next argument as a number from min to max into `var`.
    const auto num = [&](auto& var, std::int64_t min, std::int64_t max, const char* what) {
      const std::optional<std::int64_t> n = count(min, max);
      if (!n) {
        failure = bad(a + " needs " + what);
        return false;
      }
      // The cast checks nothing itself, so the max passed in must fit the type of var.
      var = static_cast<std::remove_reference_t<decltype(var)>>(*n);
      return true;
    };
    if (a == "--help" || a == "-h") {
      c.Help = true;
    } else if (a == "--engine" || a == "--stockfish" || a == "--level") {
      const std::optional<std::string> v = value();
      if (!v) return {{}, bad(a + " needs a value")};
      // The third character tells the three options apart later: 'e' for --engine, 's' for
      // --stockfish, 'l' for --level. A new option sharing this branch needs a different letter
      // there.
      engines.emplace_back(a[2], *v);
    } else if (a == "--chess") {
      const std::optional<std::string> v = value();
      if (!v) return {{}, bad("--chess needs a path")};
      chess = *v;
    } else if (a == "--stockfish-path") {
      const std::optional<std::string> v = value();
      if (!v) return {{}, bad("--stockfish-path needs a path")};
      c.StockfishPath = *v;
    } else if (a == "--chain") {
      m.Pairings = Schedule::Chain;
    } else if (a == "--games") {
      if (!num(m.Games, 1, 1000000, "an even number of games")) return {{}, *failure};
      // The range lets odd numbers through, so this line is what makes 2 the smallest count
      // accepted.
      if (m.Games % 2 != 0) return {{}, bad("--games needs an even number (each opening with both colours)")};
    } else if (a == "--concurrency") {
      if (!num(m.Concurrency, 1, 256, "a number of games from 1 to 256")) return {{}, *failure};
    } else if (a == "--seed") {
      if (!num(m.Seed, 0, INT64_MAX, "a number")) return {{}, *failure};
    } else if (a == "--movetime") {
      if (!num(m.Time.MoveTimeMs, 1, 3600000, "milliseconds")) return {{}, *failure};
      ++timeKinds;
    } else if (a == "--clock") {
      const std::optional<std::string> v = value();
      const std::size_t plus = v ? v->find('+') : std::string::npos;
      // Without a plus sign substr(0, npos) is the whole value and the increment becomes 0, so
      // "10000" means 10000+0. A missing value leaves base empty and is refused below along with
      // malformed numbers.
      const std::optional<std::int64_t> base = v ? number(v->substr(0, plus)) : std::nullopt;
      const std::optional<std::int64_t> inc =
          plus == std::string::npos ? std::optional<std::int64_t>(0) : number(v->substr(plus + 1));
      // The upper limits, ten hours and one hour, also keep both values within int for the casts
      // that follow.
      if (!base || !inc || *base < 1 || *inc < 0 || *base > 36000000 || *inc > 3600000) {
        return {{}, bad("--clock needs BASE+INC in milliseconds, e.g. 10000+100")};
      }
      m.Time.BaseMs = static_cast<int>(*base);
      m.Time.IncMs = static_cast<int>(*inc);
      ++timeKinds;
    } else if (a == "--nodes") {
      if (!num(m.Time.Nodes, 1, INT64_MAX, "a number of nodes")) return {{}, *failure};
      ++timeKinds;
    } else if (a == "--depth") {
      if (!num(m.Time.Depth, 1, 200, "a depth from 1 to 200")) return {{}, *failure};
      // The same number serves --check-book, so --depth sets both the match limit and the depth of
      // the book check.
      c.CheckDepth = m.Time.Depth;
      ++timeKinds;
    } else if (a == "--margin") {
      if (!num(m.MarginMs, 0, 600000, "milliseconds")) return {{}, *failure};
    } else if (a == "--timeout") {
      if (!num(m.TimeoutMs, 1, 36000000, "milliseconds")) return {{}, *failure};
    } else if (a == "--plies") {
      if (!num(m.PlyCap, 0, 100000, "a number of plies")) return {{}, *failure};
    } else if (a == "--max-eval") {
      if (!num(c.MaxEval, 0, 100000, "centipawns")) return {{}, *failure};
    } else if (a == "--book") {
      const std::optional<std::string> v = value();
      if (!v) return {{}, bad("--book needs a file")};
      // The book is read while parsing, so an unreadable file is reported here, before any later
      // argument is looked at.
      Expected<std::vector<Opening>> book = ReadBook(*v);
      if (!book.ok()) return {{}, *book.Err};
      m.Book = std::move(book.Value);
    } else if (a == "--pgn") {
      const std::optional<std::string> v = value();
      if (!v) return {{}, bad("--pgn needs a file")};
      m.PgnPath = *v;
    } else if (a == "--fail-on-fault") {
      c.FailOnFault = true;
    } else if (a == "--quiet") {
      c.Quiet = true;
    } else if (a == "--check-book") {
      c.CheckBook = true;
    } else {
      return {{}, bad("unknown argument: " + a)};
    }
  }
  // Counts uses, not kinds, so the same option given twice is refused too.
  if (timeKinds > 1) return {{}, bad("give one of --movetime, --clock, --nodes, --depth")};
  // Set only when nothing else was chosen: goFor looks at MoveTimeMs first, so a default filled in
  // earlier would override --clock, --nodes and --depth.
  if (timeKinds == 0) m.Time.MoveTimeMs = 100;
  // Keeps the order of the command line, which matters because the pairings are made from
  // positions in m.Engines.
  for (const auto& [kind, v] : engines) {
    if (kind == 'e') {
      Expected<EngineConfig> config = ParseEngineConfig(v);
      if (!config.ok()) return {{}, *config.Err};
      m.Engines.push_back(std::move(config.Value));
      continue;
    }
    for (const std::string& item : splitCommas(v)) {
      // N or N:MS, the second an own move time.
      const std::size_t colon = item.find(':');
      // With no colon this is the whole item. "3:200" splits into level 3 and 200 ms of its own,
      // while "3" leaves ms at 0, which the runner reads as no time of its own.
      const std::string first = item.substr(0, colon);
      const std::optional<std::int64_t> n = number(first);
      const std::optional<std::int64_t> ms =
          colon == std::string::npos ? std::optional<std::int64_t>(0) : number(item.substr(colon + 1));
      if (!n || !ms || *ms < 0 || *ms > 3600000) {
        return {{}, bad("--" + std::string(kind == 's' ? "stockfish" : "level") +
                        " needs N or N:MS: " + item)};
      }
      EngineConfig e = kind == 's' ? StockfishAt(c.StockfishPath, static_cast<int>(*n))
                                 : EngineConfig{"level-" + first, {chess, "uci"}, {{"Level", first}}};
      e.MoveTimeMs = static_cast<int>(*ms);
      m.Engines.push_back(std::move(e));
    }
  }
  // Names are how engines are told apart in results and PGN. The move time is not part of a
  // level's name, so "--level 3:100,3:200" gives two engines called level-3 and is refused here.
  for (std::size_t i = 0; i < m.Engines.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (m.Engines[i].Name == m.Engines[j].Name) {
        return {{}, bad("two engines named " + m.Engines[i].Name)};
      }
    }
  }
  // Help and the book check run without competing engines, so only a real match needs two. Errors
  // found earlier still win over --help.
  if (!c.Help && !c.CheckBook && m.Engines.size() < 2) return {{}, bad("give two engines at least")};
  return {c, std::nullopt};
}

}  // namespace chess::match
