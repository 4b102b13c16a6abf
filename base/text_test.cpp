// The program's one white space: trimming it, and the first word of a line.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chess {
namespace {

// One row of the TrimSpace table. The texts are owned strings, so a row can hold a NUL byte when
// it is built with an explicit length.
struct TrimCase {
  std::string name;
  std::string input;
  std::string want;
};

// Every white-space character, as UTF-8, and its name.
const std::vector<std::pair<std::string, std::string>>& allSpaces() {
  // Written out again instead of shared with the table in text.cpp, which is private to that file,
  // so a character lost there makes a test fail here.
  static const std::vector<std::pair<std::string, std::string>> spaces = {
      {"space", " "},
      {"tab", "\t"},
      {"lf", "\n"},
      {"vt", "\v"},
      {"ff", "\f"},
      {"cr", "\r"},
      {"U+0085", "\xC2\x85"},
      {"U+00A0", "\xC2\xA0"},
      {"U+1680", "\xE1\x9A\x80"},
      {"U+2000", "\xE2\x80\x80"},
      {"U+2001", "\xE2\x80\x81"},
      {"U+2002", "\xE2\x80\x82"},
      {"U+2003", "\xE2\x80\x83"},
      {"U+2004", "\xE2\x80\x84"},
      {"U+2005", "\xE2\x80\x85"},
      {"U+2006", "\xE2\x80\x86"},
      {"U+2007", "\xE2\x80\x87"},
      {"U+2008", "\xE2\x80\x88"},
      {"U+2009", "\xE2\x80\x89"},
      {"U+200A", "\xE2\x80\x8A"},
      {"U+2028", "\xE2\x80\xA8"},
      {"U+2029", "\xE2\x80\xA9"},
      {"U+202F", "\xE2\x80\xAF"},
      {"U+205F", "\xE2\x81\x9F"},
      {"U+3000", "\xE3\x80\x80"},
  };
  return spaces;
}

TEST(TrimSpace, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  // Collects the name of each character that fails, so one run shows them all instead of stopping
  // at the first.
  std::string failures;
  for (const auto& [name, space] : allSpaces()) {
    // Two in front, so that trimming has to repeat: for U+3000 that is six bytes to remove before
    // the word and three after it.
    const std::string input = space + space + "HELLO" + space;
    if (TrimSpace(input) != "HELLO") failures += name + " ";
    // The leading loop eats the whole text here, and the trailing loop must then cope with an
    // empty view.
    if (TrimSpace(space) != "") failures += name + "(alone) ";
    // Inside the text white space stays.
    const std::string inner = "a" + space + "b";
    if (TrimSpace(inner) != inner) failures += name + "(inner) ";
  }
  EXPECT_EQ(failures, "");
}

TEST(TrimSpace, Table) {
  // A hex escape swallows every hex digit after it, so literals are split before a letter such as
  // `a`; joined, "\x8B" and "a" would be read as one escape. The broken sequences check that only
  // whole encodings match: in " \xA0 " both blanks go, but the lone byte stays although it ends
  // the encoding of U+00A0.
  const std::vector<TrimCase> cases = {
      {"empty", "", ""},
      {"only blanks", " \t \r\n", ""},
      {"plain word", "HELLO", "HELLO"},
      {"crlf", "e2e4\r\n", "e2e4"},
      {"mixed ends", "\xE3\x80\x80 \t\xC2\xA0quit\xE2\x80\xA8\r\n", "quit"},
      {"all spaces in a row",
       "\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF"
       "x\xE2\x81\x9F\xE3\x80\x80\xE2\x80\xA9",
       "x"},
      // Characters that are not white space stay, even close relatives.
      {"zero width space U+200B",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B"},
      {"byte order mark U+FEFF",
       "\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},
      {"U+180E",
       "\xE1\xA0\x8E"
       "a",
       "\xE1\xA0\x8E"
       "a"},
      {"nul byte", std::string("\0a\0", 3), std::string("\0a\0", 3)},
      {"latin small e acute", "\xC3\xA9", "\xC3\xA9"},
      // Broken UTF-8 is not white space and stops the trimming.
      {"lone continuation byte",
       "\x85"
       "a",
       "\x85"
       "a"},
      {"lone 0xA0", " \xA0 ", "\xA0"},
      {"truncated U+3000 at the end", "a\xE3\x80", "a\xE3\x80"},
      {"truncated U+3000 at the start",
       "\xE3\x80"
       "a",
       "\xE3\x80"
       "a"},
      {"U+2000 tail without its lead",
       "\x80\x80"
       "a",
       "\x80\x80"
       "a"},
      {"lead byte then space", "a\xE2 ", "a\xE2"},
      {"invalid byte 0xFF", " \xFF ", "\xFF"},
      {"overlong space C0 A0",
       "\xC0\xA0"
       "a",
       "\xC0\xA0"
       "a"},
      {"space after a broken sequence", "\xE2\x80 \xE2\x80\x80", "\xE2\x80"},
      {"U+0085 split by a space", "\xC2 \x85", "\xC2 \x85"},
  };
  for (const TrimCase& c : cases) {
    // The row's name tells which case failed, since the bytes themselves may not print; the loop
    // goes on to the remaining rows.
    EXPECT_EQ(std::string(TrimSpace(c.input)), c.want) << c.name;
  }
}

TEST(TrimSpace, ReturnsAViewIntoTheInput) {
  // A named string, because the view points into it and must not outlive it.
  const std::string input = "  e2e4  ";
  const std::string_view trimmed = TrimSpace(input);
  // Comparing addresses catches a result that has equal text but lies elsewhere. Two of the eight
  // bytes go at each end, which leaves four from offset 2.
  EXPECT_EQ(trimmed.data(), input.data() + 2);
  EXPECT_EQ(trimmed.size(), 4u);
}

TEST(FirstWord, Table) {
  // FirstWord looks for white space at each byte offset in turn. In "q\xE2\x80\x83quit" the match
  // comes at offset 1, so the word is "q"; in "\xA0q \xA0" the stray first byte matches nothing
  // and the word runs on to the blank at offset 2.
  const struct {
    std::string_view name;
    std::string input;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"only white space", " \t\r\xC2\xA0\xE3\x80\x80", ""},
      {"one word", "e2e4", "e2e4"},
      {"blanks around", "  e2e4  ", "e2e4"},
      {"second word left over", "e2e4 d2d4", "e2e4"},
      {"tab and carriage return end it", "\te2e4\tx\r", "e2e4"},
      {"ideographic space before, no-break space after", "\xE3\x80\x80quit\xC2\xA0", "quit"},
      {"a Unicode space between two words", "q\xE2\x80\x83quit", "q"},
      {"every kind ends a word",
       "a\xC2\x85"
       "b\xE1\x9A\x80"
       "c",
       "a"},
      // Bytes that are not white space belong to the word, broken UTF-8 too.
      {"zero width space U+200B is part of it", "\xE2\x80\x8Bq", "\xE2\x80\x8Bq"},
      {"truncated U+3000", "q\xE3\x80", "q\xE3\x80"},
      {"lone continuation byte", "\xA0q \xA0", "\xA0q"},
      {"nul byte", std::string("q\0x y", 5), std::string("q\0x", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(FirstWord(c.input)), c.want) << c.name;
  }
}

TEST(FirstWord, ReturnsAViewIntoTheInput) {
  const std::string input = "\xE3\x80\x80quit\xC2\xA0";
  const std::string_view word = FirstWord(input);
  // The ideographic space takes three bytes in UTF-8, so the word starts at offset 3; the no-break
  // space after it is not counted.
  EXPECT_EQ(word.data(), input.data() + 3);
  EXPECT_EQ(word.size(), 4u);
}

// Move lists at a console: broken at spaces, never past the width, a
// word too long for a line left whole.
TEST(WrapWords, Table) {
  // The width includes the indent but not the line feed. With indent 2, "1. e4 e5" ends at column
  // 10, and " 2." would reach 13, so both 12 and 11 break there. "2. Nf3 Nc6" then ends at exactly
  // 12, which fits the first width and not the second. The first word on a line is placed without
  // a check, so the long word cannot cause an endless run of breaks.
  const struct {
    std::string_view text;
    std::size_t indent, width;
    std::string want;
  } cases[] = {
      {"", 2, 78, ""},
      {"1. e4 e5", 2, 78, "  1. e4 e5\n"},
      {"1. e4 e5 2. Nf3 Nc6", 2, 12, "  1. e4 e5\n  2. Nf3 Nc6\n"},
      {"1. e4 e5 2. Nf3 Nc6", 2, 11, "  1. e4 e5\n  2. Nf3\n  Nc6\n"},
      {"1. e4 e5", 0, 5, "1. e4\ne5\n"},
      {"a verylongword b", 2, 6, "  a\n  verylongword\n  b\n"},
  };
  for (const auto& c : cases) {
    // One text appears with two widths, so the failure message needs the width as well to tell
    // those rows apart.
    EXPECT_EQ(WrapWords(c.text, c.indent, c.width), c.want) << c.text << " " << c.width;
  }
}

}  // namespace
}  // namespace chess
