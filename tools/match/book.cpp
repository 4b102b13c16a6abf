// The openings the games start from. Each is played twice in a pairing, once
// with each engine as White, so that what the opening gives one side is given
// to both engines alike.
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "tools/match/match.h"

namespace chess::match {

namespace {

// Supplies openings as lists of moves, from a fixed table or from a book file, and plays a chosen
// one into a game. Both sources build their entries through the same helper, which splits the move
// text at whitespace and checks nothing. Moves from a file are tried on a Referee while the file
// is read, so a bad line is reported at load time. Moves from the table first meet a Referee when
// the opening is played.
Opening line(std::string name, std::string_view moves) {
  Opening o{std::move(name), {}};
  std::istringstream in{std::string(moves)};
  for (std::string m; in >> m;) o.Moves.push_back(m);
  return o;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<Opening>& BuiltInBook() {
  // Main lines a few moves deep, both sides developed or about to be: long
  // enough that engines which search alike do not repeat one game, short
  // enough to leave the middlegame to them.
  static const std::vector<Opening> book = {
      line("Ruy Lopez, Morphy", "e2e4 e7e5 g1f3 b8c6 f1b5 a7a6 b5a4 g8f6"),
      line("Ruy Lopez, Berlin", "e2e4 e7e5 g1f3 b8c6 f1b5 g8f6 e1g1"),
      line("Italian, Giuoco Piano", "e2e4 e7e5 g1f3 b8c6 f1c4 f8c5 c2c3 g8f6"),
      line("Italian, Two Knights", "e2e4 e7e5 g1f3 b8c6 f1c4 g8f6 d2d3"),
      line("Scotch", "e2e4 e7e5 g1f3 b8c6 d2d4 e5d4 f3d4 g8f6"),
      line("Four Knights", "e2e4 e7e5 g1f3 b8c6 b1c3 g8f6 f1b5"),
      line("Petroff", "e2e4 e7e5 g1f3 g8f6 f3e5 d7d6 e5f3 f6e4"),
      line("Vienna", "e2e4 e7e5 b1c3 g8f6 g2g3 d7d5"),
      line("Sicilian, Najdorf", "e2e4 c7c5 g1f3 d7d6 d2d4 c5d4 f3d4 g8f6 b1c3 a7a6"),
      line("Sicilian, Classical", "e2e4 c7c5 g1f3 b8c6 d2d4 c5d4 f3d4 g8f6 b1c3 d7d6"),
      line("Sicilian, Taimanov", "e2e4 c7c5 g1f3 e7e6 d2d4 c5d4 f3d4 b8c6 b1c3 d8c7"),
      line("Sicilian, Accelerated Dragon", "e2e4 c7c5 g1f3 b8c6 d2d4 c5d4 f3d4 g7g6 b1c3 f8g7 c1e3 g8f6"),
      line("Sicilian, Alapin", "e2e4 c7c5 c2c3 g8f6 e4e5 f6d5 d2d4 c5d4"),
      line("Sicilian, Closed", "e2e4 c7c5 b1c3 b8c6 g2g3 g7g6 f1g2 f8g7"),
      line("Sicilian, Moscow", "e2e4 c7c5 g1f3 d7d6 f1b5 c8d7 b5d7 d8d7"),
      line("French, Classical", "e2e4 e7e6 d2d4 d7d5 b1c3 g8f6 c1g5 f8e7"),
      line("French, Advance", "e2e4 e7e6 d2d4 d7d5 e4e5 c7c5 c2c3 b8c6"),
      line("French, Tarrasch", "e2e4 e7e6 d2d4 d7d5 b1d2 c7c5 e4d5 e6d5"),
      line("Caro-Kann, Classical", "e2e4 c7c6 d2d4 d7d5 b1c3 d5e4 c3e4 c8f5 e4g3 f5g6"),
      line("Caro-Kann, Advance", "e2e4 c7c6 d2d4 d7d5 e4e5 c8f5 g1f3 e7e6"),
      line("Pirc", "e2e4 d7d6 d2d4 g8f6 b1c3 g7g6 g1f3 f8g7"),
      line("Modern", "e2e4 g7g6 d2d4 f8g7 b1c3 c7c6 g1f3 d7d5"),
      line("Sicilian, Kan", "e2e4 c7c5 g1f3 e7e6 d2d4 c5d4 f3d4 a7a6 b1c3 d8c7"),
      line("Queen's Gambit Declined", "d2d4 d7d5 c2c4 e7e6 b1c3 g8f6 c1g5 f8e7"),
      line("Queen's Gambit Accepted", "d2d4 d7d5 c2c4 d5c4 g1f3 g8f6 e2e3 e7e6"),
      line("Slav", "d2d4 d7d5 c2c4 c7c6 g1f3 g8f6 b1c3 d5c4"),
      line("Semi-Slav", "d2d4 d7d5 c2c4 c7c6 g1f3 g8f6 b1c3 e7e6"),
      line("Catalan", "d2d4 g8f6 c2c4 e7e6 g2g3 d7d5 f1g2 f8e7 g1f3"),
      line("Nimzo-Indian", "d2d4 g8f6 c2c4 e7e6 b1c3 f8b4 e2e3 e8g8"),
      line("Queen's Indian", "d2d4 g8f6 c2c4 e7e6 g1f3 b7b6 g2g3 c8b7"),
      line("King's Indian", "d2d4 g8f6 c2c4 g7g6 b1c3 f8g7 e2e4 d7d6 g1f3 e8g8"),
      line("Gruenfeld", "d2d4 g8f6 c2c4 g7g6 b1c3 d7d5 c4d5 f6d5 e2e4 d5c3 b2c3"),
      line("Dutch, Leningrad", "d2d4 f7f5 g2g3 g8f6 f1g2 g7g6 g1f3 f8g7"),
      line("London", "d2d4 d7d5 g1f3 g8f6 c1f4 e7e6 e2e3 c7c5"),
      line("Torre", "d2d4 g8f6 g1f3 e7e6 c1g5 c7c5 e2e3"),
      line("English, Reversed Sicilian", "c2c4 e7e5 b1c3 g8f6 g1f3 b8c6 g2g3"),
      line("English, Symmetrical", "c2c4 c7c5 g1f3 g8f6 b1c3 b8c6 g2g3 g7g6"),
      line("Reti", "g1f3 d7d5 g2g3 g8f6 f1g2 c7c6 e1g1 c8g4"),
      line("King's Indian Attack", "g1f3 g8f6 g2g3 g7g6 f1g2 f8g7 e1g1 e8g8 d2d3 d7d6"),
      line("Larsen", "b2b3 e7e5 c1b2 b8c6 e2e3 g8f6"),
  };
  return book;
}

// Feeds the moves to the referee in order and stops at the first refusal, putting the opening's
// name before the referee's message. Moves accepted before that are not taken back, so after an
// error the referee is partway through the opening.
Expected<bool> PlayOpening(const Opening& opening, Referee& referee) {
  for (const std::string& m : opening.Moves) {
    if (const Expected<bool> r = referee.Play(m); !r.ok()) {
      return {false, Error{opening.Name + ": " + r.Err->Message}};
    }
  }
  return {true, std::nullopt};
}

// Reads one opening per line, as moves with an optional name after a semicolon. One refused move
// fails the whole book: the error is returned with an empty list, not with the openings read so
// far.
Expected<std::vector<Opening>> ReadBook(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {{}, Error{"cannot read the book " + path}};
  std::vector<Opening> book;
  int number = 0;
  for (std::string text; std::getline(in, text);) {
    // Counted before blank and comment lines are skipped, so the number matches what an editor
    // shows.
    ++number;
    std::string_view rest = TrimSpace(text);
    if (rest.empty() || rest[0] == '#') continue;
    // The fallback name is the place in the file, such as book.txt:3 for an unnamed third line.
    std::string name = path + ":" + std::to_string(number);
    if (const std::size_t semi = rest.find(';'); semi != std::string_view::npos) {
      // The name must be taken before the next statement cuts rest down to the moves. With "e2e4
      // e7e5 ; Open Game" the name becomes "Open Game" and rest "e2e4 e7e5"; with nothing after
      // the semicolon the fallback name stays.
      if (const std::string_view n = TrimSpace(rest.substr(semi + 1)); !n.empty()) name = n;
      rest = TrimSpace(rest.substr(0, semi));
    }
    Opening o = line(name, rest);
    // A new referee for each line, so that no opening is checked from the position the previous
    // one reached.
    Referee check;
    for (const std::string& m : o.Moves) {
      if (const Expected<bool> r = check.Play(m); !r.ok()) {
        // Gives the file and line even when the opening has a name, so the bad entry can be found.
        return {{}, Error{path + ":" + std::to_string(number) + ": " + r.Err->Message}};
      }
    }
    book.push_back(std::move(o));
  }
  // Reached with an empty list when the file has only blank lines and comments, which counts as an
  // error.
  if (book.empty()) return {{}, Error{"the book " + path + " holds no opening"}};
  return {book, std::nullopt};
}

}  // namespace chess::match
