// The rendered game text's status lines and banners, written once here and
// read back here, so that what the server writes and what the clients look
// for cannot drift apart.
#include <array>
#include <utility>

#include "protocol/protocol.h"

namespace chess {

namespace {

// Indexed by side: 1 is White, 2 is Black and 0 no side, so 3 - side is the opponent.
constexpr std::string_view ColourWords[] = {"", "WHITE", "BLACK"};

// Every banner below gets its frame here; EndsRenderedText and ReadBoardBlock recognise a banner
// by the === at both ends.
std::string banner(std::string_view words) {
  std::string s = "\n  === ";
  s.append(words).append(" ===\n");
  return s;
}

// A rendered text without its surrounding empty line and indent, as a
// trimmed block line holds it.
std::string_view bare(const std::string& text) {
  // The result is a view into `text`, so it must be used before that string goes: the callers
  // compare it within the expression that builds the banner.
  return TrimSpace(text);
}

// Appends `n` with at least two digits.
void appendTwoDigits(std::string& s, std::int64_t n) {
  if (n < 10) s += '0';
  s += std::to_string(n);
}

// "WHITE" → 1, "BLACK" → 2, anything else 0.
std::int64_t sideOf(std::string_view word) {
  if (word == ColourWords[1]) return 1;
  if (word == ColourWords[2]) return 2;
  return 0;
}

// A reason without an entry here would still be read as a draw, but as OtherDraw, because its
// banner holds DrawWord.
constexpr std::array<std::pair<DrawReason, BlockEnd>, 4> Draws = {{
    {DrawReason::Repetition, BlockEnd::Repetition},
    {DrawReason::FiftyMoves, BlockEnd::FiftyMoves},
    {DrawReason::Material, BlockEnd::Material},
    {DrawReason::Agreement, BlockEnd::Agreement},
}};

// Fills the reading from one trimmed banner line "=== ... ===".
void readBanner(std::string_view t, BlockReading& r) {
  // Builds each known banner anew and compares it whole, so a change of wording in a writer is
  // followed here without an edit.
  for (const std::int64_t side : {1, 2}) {
    const std::string_view other = ColourWords[3 - side];
    if (t == bare(CheckmateBanner(ColourWords[side]))) {
      r.End = BlockEnd::Checkmate;
      r.Winner = side;
      return;
    }
    // The side tried here is the loser: "WHITE'S TIME IS UP! BLACK WINS!" gives Loser 1 and Winner
    // 2.
    if (t == bare(TimeUpBanner(ColourWords[side], other, true))) {
      r.End = BlockEnd::TimeUp;
      r.Loser = side;
      r.Winner = 3 - side;
      return;
    }
    if (t == bare(TimeUpBanner(ColourWords[side], other, false))) {
      r.End = BlockEnd::TimeUpDraw;
      r.Loser = side;
      return;
    }
  }
  if (t == bare(StalemateBanner())) {
    r.End = BlockEnd::Stalemate;
    return;
  }
  for (const auto& [reason, end] : Draws) {
    if (t == bare(DrawBanner(reason))) {
      r.End = end;
      return;
    }
  }
  // Comes last, so it catches only draws in other words, such as "=== DRAW BY ARBITER ===". A
  // banner without the word leaves End unchanged.
  if (t.find(DrawWord) != std::string_view::npos) r.End = BlockEnd::OtherDraw;
}

// The side and the clocks of a status line; false for any other line.
bool readStatus(std::string_view t, BlockReading& r) {
  if (!t.starts_with("Move ") || !t.ends_with(" to move")) return false;
  std::int64_t n = 0;
  // Takes at most ten digits, from index 5 just past "Move ", so n cannot overflow; no digits
  // there gives 0.
  for (std::size_t i = 5; i < t.size() && i < 15 && t[i] >= '0' && t[i] <= '9'; ++i) {
    n = n * 10 + (t[i] - '0');
  }
  r.MoveNumber = n;
  // The side follows the last bar whether or not clocks stand before it. Without a bar the line
  // still counts as a status line, with ToMove left as it was.
  const std::size_t bar = t.rfind("| ");
  if (bar == std::string_view::npos) return true;
  r.ToMove = sideOf(t.substr(bar + 2, t.size() - bar - 2 - std::string_view(" to move").size()));
  // The clocks, when the line carries them: "| White M:SS  Black M:SS |".
  const std::size_t first = t.find(" | ");
  // Without clocks the first bar is also the last: in "Move 12 | WHITE to move" `first` is 7 and
  // `bar` is 8, and 10 > 8 ends the reading here.
  if (first == std::string_view::npos || first + 3 > bar) return true;
  std::string_view clocks = t.substr(first + 3, bar - first - 3);
  while (!clocks.empty() && clocks.back() == ' ') clocks.remove_suffix(1);
  const std::size_t gap = clocks.find("  Black ");
  if (!clocks.starts_with("White ") || gap == std::string_view::npos) return true;
  const std::optional<std::int64_t> white = ParseClockText(clocks.substr(6, gap - 6));
  const std::optional<std::int64_t> black = ParseClockText(clocks.substr(gap + 8));
  // Both clocks are set or neither; the move number and side already read stand even when a clock
  // does not parse.
  if (white && black) {
    r.WhiteMs = white;
    r.BlackMs = black;
  }
  return true;
}

}  // namespace

// Each line is built in one allocation: it is written into every Board block.
std::string StatusLine(std::int64_t moveNum, std::string_view toMove) {
  std::string s;
  s.reserve(40 + toMove.size());
  s = "\n  Move ";
  s.append(std::to_string(moveNum)).append(" | ").append(toMove).append(" to move\n");
  return s;
}

// Opens and ends like StatusLine, so readStatus and EndsRenderedText accept both forms. The two
// spaces before "Black" are what readStatus splits the clocks at.
std::string ClockedStatusLine(std::int64_t moveNum, std::int64_t whiteMs, std::int64_t blackMs,
                              std::string_view toMove) {
  std::string s;
  s.reserve(72 + toMove.size());
  s = "\n  Move ";
  s.append(std::to_string(moveNum)).append(" | White ").append(ClockText(whiteMs));
  s.append("  Black ").append(ClockText(blackMs)).append(" | ").append(toMove);
  s.append(" to move\n");
  return s;
}

// Cuts off rather than rounds: 298999 ms is "4:58". Below ten seconds a tenth is added: 7350 ms
// has 7 seconds and 7350 / 100 % 10 = 3, so "0:07.3". Negative time shows as zero, and minutes run
// on past an hour, as in "90:00".
std::string ClockText(std::int64_t ms) {
  if (ms < 0) ms = 0;
  const std::int64_t seconds = ms / 1000;
  std::string s = std::to_string(seconds / 60);
  s += ':';
  appendTwoDigits(s, seconds % 60);
  if (ms < 10000) {
    s += '.';
    s += static_cast<char>('0' + ms / 100 % 10);
  }
  return s;
}

// Reads back what ClockText writes, to the precision of the text: "4:58" gives 298000 whatever
// part of a second was cut off.
std::optional<std::int64_t> ParseClockText(std::string_view text) {
  // Digits, a colon, two digits, and an optional tenth.
  auto digits = [](std::string_view d) {
    // -1 marks a bad text. The limit of nine digits keeps both n and the milliseconds computed
    // from the minutes far inside 64 bits.
    std::int64_t n = 0;
    if (d.empty() || d.size() > 9) return std::int64_t{-1};
    for (const char c : d) {
      if (c < '0' || c > '9') return std::int64_t{-1};
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::int64_t minutes = digits(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  std::int64_t tenths = 0;
  // Only "SS.T" is shortened to its two digits here; "07." and "07.33" keep their length and fail
  // the size test for the seconds below.
  if (rest.size() == 4 && rest[2] == '.') {
    tenths = digits(rest.substr(3));
    rest = rest.substr(0, 2);
  }
  const std::int64_t seconds = rest.size() == 2 ? digits(rest) : -1;
  if (minutes < 0 || seconds < 0 || seconds > 59 || tenths < 0) return std::nullopt;
  return (minutes * 60 + seconds) * 1000 + tenths * 100;
}

std::string CheckmateBanner(std::string_view winner) {
  std::string words = "CHECKMATE! ";
  words.append(winner).append(" ").append(WinsWord).append("!");
  return banner(words);
}

std::string StalemateBanner() {
  std::string words(StalemateWord);
  words.append("! ").append(DrawWord);
  return banner(words);
}

// When the winner cannot mate, the text carries DrawWord in place of WinsWord, so that
// ReadBoardBlock does not take it for a win.
std::string TimeUpBanner(std::string_view loser, std::string_view winner, bool winnerCanMate) {
  std::string words(loser);
  words.append("'S TIME IS UP! ").append(winner);
  if (winnerCanMate) {
    words.append(" ").append(WinsWord).append("!");
  } else {
    words.append(" CANNOT MATE: ").append(DrawWord);
  }
  return banner(words);
}

// AGREEMENT is the starting value, so a reason not tested below would be written as an agreement
// too.
std::string DrawBanner(DrawReason reason) {
  std::string_view why = "AGREEMENT";
  if (reason == DrawReason::Repetition) why = "THREEFOLD REPETITION";
  if (reason == DrawReason::FiftyMoves) why = "THE FIFTY-MOVE RULE";
  if (reason == DrawReason::Material) why = "INSUFFICIENT MATERIAL";
  std::string words(DrawWord);
  words.append(" BY ").append(why);
  return banner(words);
}

bool EndsRenderedText(std::string_view line) {
  const std::string_view t = TrimSpace(line);
  if (t.starts_with("Move ") && t.ends_with(" to move")) return true;
  // The length of six keeps the opening and closing === from sharing characters: "====" begins and
  // ends with === but is no banner.
  return t.size() >= 6 && t.starts_with("===") && t.ends_with("===");
}

// Returns true when the block is complete: at the first empty line after a status line or banner,
// which is not stored, or when the line just stored reaches MaxBlockLines. Earlier empty lines are
// kept, since the status line and the banners themselves begin with one. Nothing here clears
// TextEnded, so each block needs a fresh object.
bool BlockLines::Add(std::string line) {
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (TextEnded && TrimSpace(line).empty()) return true;
  if (EndsRenderedText(line)) TextEnded = true;
  Lines.push_back(std::move(line));
  return Lines.size() >= MaxBlockLines;
}

// Reads the exact forms line by line and notes the loose words on the way. Those words count only
// if no banner has set End, so a known ending is not overridden by them.
BlockReading ReadBoardBlock(const std::vector<std::string>& lines) {
  BlockReading r;
  bool wins = false;
  bool stalemate = false;
  for (const std::string& line : lines) {
    const std::string_view t = TrimSpace(line);
    wins = wins || t.find(WinsWord) != std::string_view::npos;
    stalemate = stalemate || t.find(StalemateWord) != std::string_view::npos;
    if (readStatus(t, r)) continue;
    if (t.starts_with("!! ") && t.ends_with(" IS IN CHECK !!")) {
      r.InCheck = sideOf(t.substr(3, t.size() - 3 - std::string_view(" IS IN CHECK !!").size()));
    } else if (t.size() >= 6 && t.starts_with("===") && t.ends_with("===")) {
      readBanner(t, r);
    }
  }
  // Tested before the win, so a block holding both words reads as a stalemate.
  if (r.End == BlockEnd::None && stalemate) r.End = BlockEnd::Stalemate;
  if (r.End == BlockEnd::None && wins) {
    // A win in words of another kind: the winner, when a colour names it.
    r.End = BlockEnd::OtherWin;
    // "BLACK WINS on time" gives Winner 2. With no colour directly before the word, Winner stays 0
    // though the game is over; with several matches the last one stands.
    for (const std::string& line : lines) {
      for (const std::int64_t side : {1, 2}) {
        const std::string named = std::string(ColourWords[side]) + " " + std::string(WinsWord);
        if (line.find(named) != std::string::npos) r.Winner = side;
      }
    }
  }
  r.Over = r.End != BlockEnd::None;
  return r;
}

}  // namespace chess
