// Portable Game Notation, written in its export form: the seven-tag roster in
// its order, then any other tags, an empty line, the movetext wrapped under 80
// columns, and an empty line.
#include <ctime>

#include "game/game.h"

namespace chess {

namespace {

// A tag value as PGN quotes it: backslash and quote escaped, line breaks and
// other control characters as spaces (a tag is one line).
std::string quoted(std::string_view value) {
  std::string s = "\"";
  for (const char ch : value) {
    if (ch == '\\' || ch == '"') s += '\\';
    s += static_cast<unsigned char>(ch) < 0x20 ? ' ' : ch;
  }
  return s + "\"";
}

void tag(std::string& out, std::string_view name, std::string_view value) {
  out += '[';
  out += name;
  out += ' ';
  out += quoted(value);
  out += "]\n";
}

// Adds the words of a movetext to lines no longer than 79 characters.
struct Wrapper {
  std::string text;
  std::size_t lineLength = 0;

  void word(std::string_view w) {
    if (lineLength > 0 && lineLength + 1 + w.size() > 79) {
      text += '\n';
      lineLength = 0;
    }
    if (lineLength > 0) {
      text += ' ';
      ++lineLength;
    }
    text += w;
    lineLength += w.size();
  }
};

}  // namespace

std::string_view ResultToken(GameResult result) {
  switch (result) {
    case WhiteWins:
      return "1-0";
    case BlackWins:
      return "0-1";
    case Draw:
      return "1/2-1/2";
    default:
      return "*";
  }
}

std::string PgnDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y.%m.%d", &utc);
  return buf;
}

Expected<std::string> WritePGN(const PgnTags& tags, const FenPosition& start,
                               const std::vector<Move>& moves, GameResult result,
                               std::string_view comment) {
  // 1. The movetext first: it fails on a move that does not follow.
  GameRecord record = NewGameRecord(start);
  Wrapper w;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    const std::int64_t side = record.Turn();
    const std::int64_t number = record.FullMoveNumber();
    const Expected<std::string> san = record.Play(moves[i]);
    if (!san.ok()) {
      return {
          {},
          Error{"move " + std::to_string(i + 1) + " is not legal: " + MoveToAlgebraic(moves[i])}};
    }
    if (side == White) {
      w.word(std::to_string(number) + ".");
    } else if (i == 0) {
      w.word(std::to_string(number) + "...");
    }
    w.word(san.Value);
  }
  if (!comment.empty()) {
    // A comment's words wrap like the moves; braces inside would end it early.
    std::string words = "{";
    for (const char ch : comment) {
      if (ch == '}' || ch == '{') continue;
      words += static_cast<unsigned char>(ch) < 0x20 ? ' ' : ch;
    }
    words += '}';
    std::size_t i = 0;
    while (i < words.size()) {
      while (i < words.size() && words[i] == ' ') ++i;
      const std::size_t from = i;
      while (i < words.size() && words[i] != ' ') ++i;
      if (i > from) w.word(std::string_view(words).substr(from, i - from));
    }
  }
  w.word(ResultToken(result));

  // 2. The tags: the roster, then SetUp and FEN for a game that did not start
  // from the initial position, then the caller's.
  std::string out;
  tag(out, "Event", tags.Event);
  tag(out, "Site", tags.Site);
  tag(out, "Date", tags.Date);
  tag(out, "Round", tags.Round);
  tag(out, "White", tags.White);
  tag(out, "Black", tags.Black);
  tag(out, "Result", ResultToken(result));
  const std::string fen =
      ToFEN(start.board, start.SideToMove, start.FullMoveNumber, start.HalfMoveClock);
  if (fen != InitialFEN) {
    tag(out, "SetUp", "1");
    tag(out, "FEN", fen);
  }
  for (const auto& [name, value] : tags.Extra) tag(out, name, value);
  out += '\n';
  out += w.text;
  out += "\n\n";
  return {std::move(out), std::nullopt};
}

std::string WritePGN(const PgnTags& tags, const GameRecord& record, GameResult result,
                     std::string_view comment) {
  // A record holds only moves it checked, so this cannot fail.
  return WritePGN(tags, record.Start, record.Moves, result, comment).Value;
}

}  // namespace chess
