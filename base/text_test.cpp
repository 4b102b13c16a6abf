// The first word of a line, split by the same white space TrimSpace removes.
// (TrimSpace's own tests are with the protocol, which uses it most.)
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace chess {
namespace {

TEST(FirstWord, Table) {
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
  EXPECT_EQ(word.data(), input.data() + 3);
  EXPECT_EQ(word.size(), 4u);
}

}  // namespace
}  // namespace chess
