// The match runner's pieces: the Elo and interval maths, the referee's
// endings, the book, the command line, and the UCI driver and the whole match
// against a scripted fake engine (chess-fake-uci) that misbehaves on request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <limits>

#include "testkit/testkit.h"
#include "tools/match/match.h"

namespace chess::match {
namespace {

// Tests the match runner from its arithmetic up to the finished program. The figures, the info
// line check and the command line are tested with tables of cases, the referee and the book by
// replaying moves. The driver and the runner are tested with real child processes, mostly the
// scripted engine that fake() configures. fakeMatch() seats an honest engine first and the one
// under test second, so side A serves as the control and side B as the subject.
constexpr double Inf = std::numeric_limits<double>::infinity();

TEST(MatchElo, FromScore) {
  struct Case {
    double score, elo;
  };
  // The finite values follow 400 * log10(s / (1 - s)): 0.75 gives 400 * log10(3) = 190.849, and
  // 0.9 gives 400 * log10(9) = 381.697.
  const Case cases[] = {{0.5, 0},        {0.75, 190.849}, {0.25, -190.849},
                        {0.9, 381.697},  {0.0, -Inf},     {1.0, Inf}};
  for (const Case& c : cases) {
    // Infinities are compared exactly, because the difference of two equal infinities is NaN and
    // lies within no tolerance.
    if (std::isinf(c.elo)) {
      EXPECT_EQ(EloFromScore(c.score), c.elo) << c.score;
    } else {
      EXPECT_NEAR(EloFromScore(c.score), c.elo, 0.01) << c.score;
    }
  }
}

// Ten draws have no spread of their own, so Wilson's interval for ten games at 0.5 is expected: a
// half width of 0.263, hence scores from 0.237 to 0.763, which is 203.5 Elo either way.
TEST(MatchElo, IntervalFromTheGamesOwnSpread) {
  struct Case {
    Score s;
    double elo, low, high;
    bool significant;
  };
  // Worked by hand: for +120 =40 -40 the mean is 0.7, the variance of one
  // game 0.16, the half width 1.96 * sqrt(0.16 / 200) = 0.0554.
  const Case cases[] = {
      {{60, 80, 60}, 0, -37.40, 37.40, false},
      {{120, 40, 40}, 147.19, 103.39, 195.92, true},
      {{40, 40, 120}, -147.19, -195.92, -103.39, false},
      // All alike: Wilson's interval; 4 of 4 is barely above even.
      {{4, 0, 0}, Inf, 6.96, Inf, true},
      {{0, 10, 0}, 0, -203.5, 203.5, false},
  };
  for (const Case& c : cases) {
    const EloEstimate e = EstimateElo(c.s);
    const std::string what = std::to_string(c.s.Wins) + "/" + std::to_string(c.s.Draws) + "/" +
                             std::to_string(c.s.Losses);
    for (auto [got, want] : {std::pair{e.Elo, c.elo}, std::pair{e.Low, c.low}, std::pair{e.High, c.high}}) {
      if (std::isinf(want)) {
        EXPECT_EQ(got, want) << what;
      } else {
        EXPECT_NEAR(got, want, 0.5) << what;
      }
    }
    EXPECT_EQ(e.SignificantlyAbove, c.significant) << what;
  }
  // Without games the score counts as 0.5, so the estimate must be 0 and not the outcome of a
  // division by zero.
  EXPECT_EQ(EstimateElo({}).Elo, 0);
}

TEST(MatchElo, Formatting) {
  EXPECT_EQ(FormatElo(Inf), "+inf");
  EXPECT_EQ(FormatElo(-Inf), "-inf");
  // A small negative value rounds to zero and must then carry a plus sign, not print as -0.
  EXPECT_EQ(FormatElo(-0.3), "+0");
  EXPECT_EQ(FormatElo(12.6), "+13");
  EXPECT_EQ(FormatElo(-340.2), "-340");
}

TEST(MatchTimes, MedianP99Max) {
  std::vector<double> t;
  // Filled from 100 down to 1, so the figures come out right only if the times are put in order
  // first. By nearest rank the median of these hundred is the 50th value, 50 and not 50.5, and the
  // 99th percentile is the 99th value.
  for (int i = 100; i >= 1; --i) t.push_back(i);
  const TimeSummary s = SummarizeTimes(t);
  EXPECT_EQ(s.Count, 100u);
  EXPECT_EQ(s.Median, 50);
  EXPECT_EQ(s.P99, 99);
  EXPECT_EQ(s.Max, 100);
  EXPECT_EQ(SummarizeTimes({}).Count, 0u);
}

// Reports a text that does not parse with EXPECT_TRUE, since ASSERT_TRUE cannot be used in a
// function that returns a value.
FenPosition fen(const std::string& text) {
  const Expected<FenPosition> p = ParseFEN(text);
  EXPECT_TRUE(p.ok()) << text;
  return p.Value;
}

TEST(MatchReferee, Endings) {
  struct Case {
    std::string fen;  // empty: the initial position
    std::string moves;
    int plyCap;
    Ending how;
    GameResult result;
  };
  // Several cases sit on both sides of a limit. The start position counts as its own first
  // occurrence, so the knights' return makes it the second after four plies and the third after
  // eight; seven plies are not enough. A halfmove clock of 98 becomes 99 with a1a2 and reaches
  // 100, the fifty moves, with e5e4. The move e1d2 takes the rook and leaves a lone knight, which
  // cannot force mate.
  const Case cases[] = {
      {"", "e2e4", 0, Ending::None, GameOngoing},
      {"", "f2f3 e7e5 g2g4 d8h4", 0, Ending::Checkmate, BlackWins},
      {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", "", 0, Ending::Stalemate, Draw},
      {"", "g1f3 g8f6 f3g1 f6g8 g1f3 g8f6 f3g1", 0, Ending::None, GameOngoing},
      {"", "g1f3 g8f6 f3g1 f6g8 g1f3 g8f6 f3g1 f6g8", 0, Ending::Threefold, Draw},
      {"8/8/8/4k3/8/8/8/R3K3 w - - 98 80", "a1a2", 0, Ending::None, GameOngoing},
      {"8/8/8/4k3/8/8/8/R3K3 w - - 98 80", "a1a2 e5e4", 0, Ending::FiftyMoves, Draw},
      {"8/8/8/4k3/8/8/8/4K2N w - - 0 1", "", 0, Ending::InsufficientMaterial, Draw},
      {"8/8/8/4k3/8/8/3r4/4K2N w - - 0 1", "e1d2", 0, Ending::InsufficientMaterial, Draw},
      {"", "e2e4 e7e5", 2, Ending::PlyCap, Draw},
      // A mate on the cap's ply is still a mate.
      {"", "f2f3 e7e5 g2g4 d8h4", 4, Ending::Checkmate, BlackWins},
  };
  for (const Case& c : cases) {
    Referee r(c.fen.empty() ? FenPosition{NewBoard(), White, 0, 1} : fen(c.fen));
    std::istringstream in(c.moves);
    // A refused move ends the test here; otherwise the verdict below would be on a shorter game
    // than the case describes.
    for (std::string m; in >> m;) ASSERT_TRUE(r.Play(m).ok()) << c.fen << " " << c.moves << " " << m;
    const std::optional<GameEnd> end = r.Adjudicate(c.plyCap);
    EXPECT_EQ(end ? end->How : Ending::None, c.how) << c.fen << " " << c.moves;
    EXPECT_EQ(end ? end->Result : GameOngoing, c.result) << c.fen << " " << c.moves;
  }
}

TEST(MatchReferee, RefusesWhatIsNotALegalMoveInCoordinates) {
  Referee r;
  // Each string fails in its own way: e2e5 is out of the pawn's reach, e1g1 castles through
  // pieces, Nf3 is not in coordinates, e7e5 moves Black's pawn on White's turn, 0000 is UCI's null
  // move, and e2e4e has a letter too many.
  for (const char* bad : {"e2e5", "e1g1", "xyz", "Nf3", "", "e7e5", "0000", "e2e4e"}) {
    EXPECT_FALSE(r.Play(bad).ok()) << bad;
  }
  // The refusals must leave no trace: no ply counted, and a command without its moves part.
  EXPECT_EQ(r.Plies(), 0);
  EXPECT_EQ(r.PositionCommand(), "position startpos");
  ASSERT_TRUE(r.Play("e2e4").ok());
  ASSERT_TRUE(r.Play("e7e5").ok());
  EXPECT_EQ(r.PositionCommand(), "position startpos moves e2e4 e7e5");

  // For a game begun from a FEN the command must repeat the starting position with its counters 3
  // and 40, not the current one, and keep the promotion letter on the move.
  Referee promo(fen("8/P6k/8/8/8/8/8/K7 w - - 3 40"));
  ASSERT_TRUE(promo.Play("a7a8q").ok());
  EXPECT_EQ(promo.PositionCommand(), "position fen 8/P6k/8/8/8/8/8/K7 w - - 3 40 moves a7a8q");
}

TEST(MatchBook, BuiltInOpeningsReplayAndDiffer) {
  const std::vector<Opening>& book = BuiltInBook();
  EXPECT_GE(book.size(), 30u);
  std::vector<std::string> ends;
  for (const Opening& o : book) {
    Referee r;
    EXPECT_TRUE(PlayOpening(o, r).ok()) << o.Name;
    // An opening must leave the game undecided; the 0 switches the ply cap off, so only the rules
    // could end it.
    EXPECT_FALSE(r.Adjudicate(0)) << o.Name;
    ends.push_back(ToFEN(r.Record().Current(), r.SideToMove()));
  }
  // Sorting brings equal positions next to each other, as adjacent_find needs. Comparing final
  // positions instead of move lists also catches two openings that transpose into one another.
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(std::adjacent_find(ends.begin(), ends.end()), ends.end()) << "two openings end alike";
}

// A path of this process's own under the temporary directory: test processes
// of other builds run at once and would share a fixed name.
std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + std::to_string(::getpid()) + "-" + name;
}

std::string writeTemp(const std::string& name, const std::string& text) {
  const std::string path = tempPath(name);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a caller can read it.
  std::ofstream(path) << text;
  return path;
}

TEST(MatchBook, ReadsAFileAndNamesTheBadLine) {
  const std::string good = writeTemp("book-good.txt",
                                     "# two openings\n\ne2e4 e7e5 ; Open\nd2d4 d7d5\n");
  const Expected<std::vector<Opening>> b = ReadBook(good);
  ASSERT_TRUE(b.ok()) << b.Err->Message;
  ASSERT_EQ(b.Value.size(), 2u);
  EXPECT_EQ(b.Value[0].Name, "Open");
  EXPECT_EQ(b.Value[0].Moves, (std::vector<std::string>{"e2e4", "e7e5"}));
  EXPECT_EQ(b.Value[1].Name, good + ":4");

  const std::string bad = writeTemp("book-bad.txt", "e2e4 e7e5\ne2e4 e2e4\n");
  const Expected<std::vector<Opening>> r = ReadBook(bad);
  ASSERT_FALSE(r.ok());
  // The first e2e4 on that line is legal; the second is refused because it is Black's turn and e2
  // is empty.
  EXPECT_EQ(r.Err->Message, bad + ":2: illegal move: e2e4");
  // A file without openings has to fail, since an empty Book in MatchOptions stands for the
  // built-in one.
  EXPECT_FALSE(ReadBook(writeTemp("book-empty.txt", "# nothing\n")).ok());
  EXPECT_FALSE(ReadBook(::testing::TempDir() + "no-such-book.txt").ok());
}

TEST(MatchUci, InfoLines) {
  struct Case {
    std::string line;
    bool sound;
  };
  // The sound lines include a negative mate score, a bound after the score, the three numbers of
  // wdl and the free text after string. Among the others, score 31 lacks its cp or mate, pv has no
  // moves, and speed is no known field.
  const Case cases[] = {
      {"info depth 12 seldepth 18 multipv 1 score cp 31 nodes 81234 nps 812340 hashfull 12 tbhits 0 time 100 pv e2e4 e7e5", true},
      {"info depth 3 score mate -2 lowerbound nodes 10 pv h7h8", true},
      {"info depth 5 score cp 10 wdl 400 500 100", true},
      {"info string NNUE evaluation using nn.nnue enabled", true},
      {"info currmove e2e4 currmovenumber 1", true},
      {"info depth x", false},
      {"info depth", false},
      {"info score 31", false},
      {"info score cp", false},
      {"info score mate x", false},
      {"info pv", false},
      {"info speed 7", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!CheckInfoLine(c.line).has_value(), c.sound) << c.line;
}

TEST(MatchOptions, EngineConfigs) {
  const Expected<EngineConfig> e = ParseEngineConfig("name=L5,cmd=build/chess,arg=uci,opt.Skill Level=5");
  ASSERT_TRUE(e.ok()) << e.Err->Message;
  EXPECT_EQ(e.Value.Name, "L5");
  EXPECT_EQ(e.Value.Argv, (std::vector<std::string>{"build/chess", "uci"}));
  ASSERT_EQ(e.Value.Options.size(), 1u);
  EXPECT_EQ(e.Value.Options[0], (std::pair<std::string, std::string>{"Skill Level", "5"}));
  // Without a name field the engine is called after the last part of its program's path.
  EXPECT_EQ(ParseEngineConfig("cmd=/usr/games/stockfish").Value.Name, "stockfish");
  EXPECT_EQ(ParseEngineConfig("cmd=x,movetime=250").Value.MoveTimeMs, 250);
  // Order and repetition count here: arg before cmd is refused, and so is a second cmd. A movetime
  // of 0 is refused as well, because in EngineConfig 0 means that the engine has no time of its
  // own.
  for (const char* bad : {"", "name=x", "name=x,arg=uci,cmd=y", "cmd=a,cmd=b", "cmd=a,colour=red", "cmd=a,opt.=1", "cmd=a,junk", "cmd=a,movetime=0", "cmd=a,movetime=5x"}) {
    EXPECT_FALSE(ParseEngineConfig(bad).ok()) << bad;
  }
}

// The fixed program path makes the expected engine path /opt/build/chess, wherever the test itself
// is run from.
Expected<CommandLine> parse(std::vector<std::string> args) {
  return ParseCommandLine(args, "/opt/build/chess-match");
}

TEST(MatchOptions, CommandLine) {
  const Expected<CommandLine> c = parse({"--level", "3,4", "--stockfish", "1500", "--chain",
                                         "--games", "20", "--concurrency", "6", "--clock", "10000+100"});
  ASSERT_TRUE(c.ok()) << c.Err->Message;
  const MatchOptions& m = c.Value.Match;
  // The list 3,4 gives two engines and 1500 a third; levels come first here, so Stockfish is at
  // index 2.
  ASSERT_EQ(m.Engines.size(), 3u);
  EXPECT_EQ(m.Engines[0].Name, "level-3");
  EXPECT_EQ(m.Engines[0].Argv, (std::vector<std::string>{"/opt/build/chess", "uci"}));
  EXPECT_EQ(m.Engines[2].Name, "sf-1500");
  EXPECT_EQ(m.Engines[2].Options.back(), (std::pair<std::string, std::string>{"UCI_Elo", "1500"}));
  EXPECT_EQ(m.Pairings, Schedule::Chain);
  EXPECT_EQ(m.Games, 20);
  EXPECT_EQ(m.Concurrency, 6);
  // The clock must clear the default move time of 100, since a TimeControl has just one kind of
  // limit set.
  EXPECT_EQ(m.Time.MoveTimeMs, 0);
  EXPECT_EQ(m.Time.BaseMs, 10000);
  EXPECT_EQ(m.Time.IncMs, 100);

  const Expected<CommandLine> d = parse({"--stockfish", "1350,1500:250"});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.Value.Match.Time.MoveTimeMs, 100);
  EXPECT_EQ(d.Value.Match.Games, 2);
  // The suffix :250 belongs to the 1500 engine alone. The other keeps 0 and so follows the match's
  // own time control, and the suffix does not show in the name.
  EXPECT_EQ(d.Value.Match.Engines[0].MoveTimeMs, 0);
  EXPECT_EQ(d.Value.Match.Engines[1].MoveTimeMs, 250);
  EXPECT_EQ(d.Value.Match.Engines[1].Name, "sf-1500");

  // Some of these are well formed but cannot make a match: a single engine has no opponent, the
  // same engine is given twice, and three games cannot pair each opening with both colours. The
  // rest have a missing or malformed value, two time controls at once, an unknown flag or a book
  // that does not exist.
  const std::vector<std::vector<std::string>> bad = {
      {"--stockfish", "1500"},
      {"--stockfish", "1500,1500"},
      {"--stockfish", "15x0", "--level", "1"},
      {"--level", "1,2", "--games", "3"},
      {"--level", "1,2", "--games"},
      {"--level", "1,2", "--movetime", "100", "--nodes", "1000"},
      {"--level", "1,2", "--clock", "10+x"},
      {"--level", "1,2", "--concurrency", "0"},
      {"--level", "1,2", "--frobnicate"},
      {"--level", "1,2", "--book", "/no/such/book"},
      {"--level", "1,2:x"},
      {"--level", "1,2:-5"},
  };
  for (const auto& args : bad) {
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    EXPECT_FALSE(parse(args).ok()) << joined;
  }
}

// The mode is the scripted engine's one argument; having it in the name too makes messages show
// which behaviour was running.
EngineConfig fake(const std::string& mode) {
  return EngineConfig{"fake-" + mode, {CHESS_FAKE_UCI, mode}, {}};
}

TEST(MatchUci, TalksToAnEngine) {
  UciEngine e(fake("honest"));
  ASSERT_TRUE(e.Start(Ms(10000)).ok());
  EXPECT_EQ(e.IdName(), "fake-honest");
  // The engine announces Seed with a capital, so this also checks that case is ignored.
  EXPECT_TRUE(e.HasOption("seed"));
  EXPECT_FALSE(e.HasOption("Hash"));
  ASSERT_TRUE(e.NewGame(Ms(10000)).ok());
  const UciEngine::Reply r = e.Go("position startpos moves e2e4", "go movetime 10", Ms(10000));
  ASSERT_EQ(r.How, UciEngine::Reply::Move);
  // The referee repeats the move sent to the engine, so that the reply is judged as Black's answer
  // to it.
  Referee ref;
  ASSERT_TRUE(ref.Play("e2e4").ok());
  EXPECT_TRUE(ref.Play(r.Text).ok()) << r.Text;
  // The engine reports a score of cp 0, which must be told apart from having no score at all.
  EXPECT_EQ(e.LastScore(), 0);
  EXPECT_TRUE(e.TakeFaults().empty());
  e.Quit();
  EXPECT_FALSE(e.Running());
}

TEST(MatchUci, EnginesThatCannotStart) {
  UciEngine mute(fake("mute"));
  // This wait runs to its end, since uciok never comes, and is therefore kept short.
  const Expected<bool> r = mute.Start(Ms(300));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err->Message, "fake-mute: no uciok in time");
  EXPECT_FALSE(mute.Running());

  UciEngine missing(EngineConfig{"nowhere", {"/no/such/engine"}, {}});
  EXPECT_FALSE(missing.Start(Ms(1000)).ok());

  // The scripted engine announces only Seed, so setting Hash has to make the start fail and not
  // pass silently.
  UciEngine unknownOption(EngineConfig{"opt", {CHESS_FAKE_UCI, "honest"}, {{"Hash", "16"}}});
  const Expected<bool> o = unknownOption.Start(Ms(10000));
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.Err->Message, "opt: the engine has no option Hash");
}

MatchOptions fakeMatch(const std::string& modeB) {
  MatchOptions o;
  o.Engines = {fake("honest"), fake(modeB)};
  o.Games = 2;
  o.Time = {};
  o.Time.MoveTimeMs = 20;
  // A reply may take 20 + 30 = 50 ms, so each game against a hanging engine is decided quickly.
  o.MarginMs = 30;
  // Two engines that play the first legal move may shuffle on for long; the cap ends their game as
  // a draw.
  o.PlyCap = 40;
  return o;
}

TEST(MatchRun, FaultsLoseAndAreCounted) {
  struct Case {
    std::string mode;
    Ending how;  // of both games
    int illegal, time, failures;
    bool protocolFaults;
  };
  const Case cases[] = {
      {"illegal", Ending::IllegalMove, 2, 0, 0, false},
      {"crash", Ending::EngineFailure, 0, 0, 2, false},
      {"hang", Ending::Time, 0, 2, 0, false},
  };
  for (const Case& c : cases) {
    const Expected<std::vector<PairingResult>> r = RunMatch(fakeMatch(c.mode), [](const std::string&) {});
    ASSERT_TRUE(r.ok()) << c.mode << ": " << r.Err->Message;
    ASSERT_EQ(r.Value.size(), 1u);
    const PairingResult& p = r.Value[0];
    // Two wins out of two show that the fault loses with either colour, as the engines swap sides
    // between the games.
    EXPECT_EQ(p.ScoreA.Wins, 2) << c.mode;
    EXPECT_EQ(p.Endings.at(c.how), 2) << c.mode;
    EXPECT_EQ(p.SideB.IllegalMoves, c.illegal) << c.mode;
    EXPECT_EQ(p.SideB.TimeLosses, c.time) << c.mode;
    EXPECT_EQ(p.SideB.Failures, c.failures) << c.mode;
    EXPECT_EQ(p.SideB.ProtocolFaults > 0, c.protocolFaults) << c.mode;
    // The honest side must stay at zero, which shows that a fault is charged to the engine that
    // made it.
    EXPECT_EQ(p.SideA.IllegalMoves + p.SideA.TimeLosses + p.SideA.Failures + p.SideA.ProtocolFaults, 0)
        << c.mode;
    EXPECT_TRUE(AnyFault(r.Value));
  }
}

TEST(MatchRun, ProtocolFaultsAreCountedButTheGameGoesOn) {
  for (const std::string mode : {"noisy", "double"}) {
    const Expected<std::vector<PairingResult>> r = RunMatch(fakeMatch(mode), [](const std::string&) {});
    ASSERT_TRUE(r.ok()) << mode;
    const PairingResult& p = r.Value[0];
    EXPECT_EQ(p.ScoreA.Games(), 2) << mode;
    EXPECT_GT(p.SideB.ProtocolFaults, 0) << mode;
    // The second bestmove of double must be noted as a fault and not taken for the answer to the
    // next go, where it could count as an illegal move.
    EXPECT_EQ(p.SideB.IllegalMoves + p.SideB.TimeLosses + p.SideB.Failures, 0) << mode;
    EXPECT_FALSE(p.SideB.FaultSamples.empty()) << mode;
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  // Reads through the stream buffer, so that spaces and line ends are kept; a file that cannot be
  // opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MatchRun, SameSeedSameGames) {
  MatchOptions o = fakeMatch("honest");
  o.Games = 4;
  o.PlyCap = 30;
  std::vector<std::string> pgns;
  for (const std::uint64_t seed : {7u, 7u, 8u}) {
    o.Seed = seed;
    // The runs share one path, so RunMatch has to start the file afresh: games appended to the
    // first run's would make the second text differ.
    o.PgnPath = tempPath("match-seed.pgn");
    std::vector<std::string> lines;
    const Expected<std::vector<PairingResult>> r =
        RunMatch(o, [&](const std::string& l) { lines.push_back(l); });
    ASSERT_TRUE(r.ok());
    // One line per game and nothing more, as engine trouble would be logged too.
    EXPECT_EQ(lines.size(), 4u);
    EXPECT_FALSE(AnyFault(r.Value));
    EXPECT_EQ(r.Value[0].ScoreA.Games(), 4);
    pgns.push_back(readFile(o.PgnPath));
  }
  // The scripted engine's move depends on the position alone, so equal seeds must give the same
  // text, and a difference can only come from what the seed chooses.
  EXPECT_EQ(pgns[0], pgns[1]);
  EXPECT_NE(pgns[0], pgns[2]);
}

TEST(MatchRun, OurEngineOverUci) {
  // The lowest level (a shallow search) against the fake: the whole road of
  // chess uci through the runner, every move checked, no fault.
  MatchOptions o = fakeMatch("honest");
  o.Engines[1] = EngineConfig{"level-1", {CHESS_BINARY, "uci"}, {{"Level", "1"}}};
  o.Time.MoveTimeMs = 50;
  o.MarginMs = 5000;  // a loaded machine must not turn this into a loss on time
  o.PlyCap = 60;
  const Expected<std::vector<PairingResult>> r = RunMatch(o, [](const std::string&) {});
  ASSERT_TRUE(r.ok()) << r.Err->Message;
  EXPECT_EQ(r.Value[0].ScoreA.Games(), 2);
  EXPECT_FALSE(AnyFault(r.Value)) << FormatPairing(r.Value[0])[2] << "\n" << FormatPairing(r.Value[0])[3];
  EXPECT_GT(r.Value[0].SideB.ReplyMillis.size(), 0u);
}

TEST(MatchBinary, ShortMatchWithPgnThatPgnExtractReplays) {
  const std::string pgn = tempPath("match-binary.pgn");
  // The engines get no mode argument and so play honestly, and the cap of 50 plies draws both
  // games. Two workers finish games into the same PGN file.
  const testkit::RunResult r = testkit::RunProgram(
      CHESS_MATCH_BINARY,
      {"--engine", std::string("name=one,cmd=") + CHESS_FAKE_UCI, "--engine",
       std::string("name=two,cmd=") + CHESS_FAKE_UCI, "--games", "2", "--concurrency", "2",
       "--movetime", "10", "--plies", "50", "--pgn", pgn, "--fail-on-fault", "--quiet"},
      "");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("one vs two (movetime 10 ms): 2 games, +0 =2 -0, score 50.0%"), std::string::npos)
      << r.out;
  const std::string games = readFile(pgn);
  std::size_t count = 0;
  for (std::size_t at = 0; (at = games.find("[Event ", at)) != std::string::npos; ++at) {
    // Each game runs up to the next Event tag. After the last one end is npos, and substr then
    // stops at the end of the text.
    const std::size_t end = games.find("[Event ", at + 1);
    const testkit::PgnReplay replay = testkit::ReplayWithPgnExtract(games.substr(at, end - at));
    if (!replay.Installed) GTEST_SKIP() << "pgn-extract is not installed";
    EXPECT_TRUE(replay.Ok) << replay.Output;
    ++count;
  }
  // Without this count an empty PGN file would pass, because the loop would never run.
  EXPECT_EQ(count, 2u);

  const testkit::RunResult bad = testkit::RunProgram(CHESS_MATCH_BINARY, {"--games", "3"}, "");
  // Status 2 marks a refused command line, as opposed to the 1 of a match that failed.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("chess-match: "), std::string::npos) << bad.out;
}

}  // namespace
}  // namespace chess::match
