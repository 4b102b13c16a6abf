// The buffered line reader over a pipe: whole lines, partial last lines, the
// length limit, and lines that straddle the 4096-byte buffer.
#include "base/lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace chess {
namespace {

// Reads `input` through a reader with limit `maxLine` and renders every result
// as "L<len>:" / "E<len>:" / "T:" plus the text, one per line, until the End
// that follows the input, plus one more call to check End repeats. After a
// TooLong it discards the rest of the line, as the console does, and notes
// "D1" or "D0" for its result.
std::string readAll(const std::string& input, std::size_t maxLine) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // A writer thread, so inputs larger than the pipe's buffer work.
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(p[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(p[1]);
  });
  BlockingLineReader reader(p[0], maxLine);
  std::string out;
  for (int ends = 0; ends < 2;) {
    ReadResult r = reader.ReadLine();
    switch (r.Status) {
      case ReadStatus::Line:
        out += 'L';
        out += std::to_string(r.Text.size());
        out += ':';
        break;
      case ReadStatus::End:
        out += 'E';
        out += std::to_string(r.Text.size());
        out += ':';
        ++ends;
        break;
      case ReadStatus::TooLong:
        out += "T:";
        out += reader.DiscardRestOfLine() ? "D1" : "D0";
        break;
    }
    // Long texts are told by their length only.
    if (r.Text.size() <= 16) out += r.Text;
    out += "|";
  }
  writer.join();
  ::close(p[0]);
  return out;
}

TEST(BlockingLineReader, Cases) {
  const std::string k4094(4094, 'k');
  const struct {
    std::string Input;
    std::size_t MaxLine;
    std::string Want;
  } cases[] = {
      {"", 10, "E0:|E0:|"},
      {"a\nbc\n", 10, "L2:a\n|L3:bc\n|E0:|E0:|"},
      {"a\n\nb", 10, "L2:a\n|L1:\n|E1:b|E0:|"},
      {"a\r\n", 10, "L3:a\r\n|E0:|E0:|"},
      // Exactly the limit passes; one byte more does not, and the rest of that
      // line is skipped so the next line comes whole.
      {"0123456789\n", 10, "L11:0123456789\n|E0:|E0:|"},
      {"0123456789x\nnext\n", 10, "T:D1|L5:next\n|E0:|E0:|"},
      {"0123456789x", 10, "T:D0|E0:|E0:|"},
      // Lines that cross the buffer's edge, and a line feed as its last byte.
      {k4094 + "\n" + "ab\ncd\n", 8192, "L4095:|L3:ab\n|L3:cd\n|E0:|E0:|"},
      {k4094 + "k\nz\n", 8192, "L4096:|L2:z\n|E0:|E0:|"},
      {std::string(10000, 'q') + "\n", 8192, "T:D1|E0:|E0:|"},
      {std::string(10000, 'q') + "\n", 20000, "L10001:|E0:|E0:|"},
  };
  std::string got, want;
  for (const auto& c : cases) {
    got += readAll(c.Input, c.MaxLine) + "\n";
    want += c.Want + "\n";
  }
  EXPECT_EQ(got, want);
}

// The splitter fed in the given pieces, rendered like readAll: every result
// after each piece, then "R:" and what Rest leaves.
std::string splitAll(const std::vector<std::string>& pieces, std::size_t maxLine) {
  LineSplitter splitter(maxLine);
  std::string out;
  for (const std::string& piece : pieces) {
    splitter.Append(piece);
    while (const std::optional<ReadResult> r = splitter.Next()) {
      if (r->Status == ReadStatus::Line) {
        out += 'L';
        out += std::to_string(r->Text.size());
        out += ':';
        out += r->Text;
      } else {
        out += "T:";
      }
      out += "|";
    }
    out += "/";
  }
  return out + "R:" + splitter.Rest();
}

TEST(LineSplitter, Cases) {
  const struct {
    std::vector<std::string> Pieces;
    std::size_t MaxLine;
    std::string Want;
  } cases[] = {
      {{""}, 10, "/R:"},
      {{"a\nbc\n"}, 10, "L2:a\n|L3:bc\n|/R:"},
      {{"a", "b\nc", "\n", "d"}, 10, "/L3:ab\n|/L2:c\n|//R:d"},
      {{"a\r\n\n"}, 10, "L3:a\r\n|L1:\n|/R:"},
      // Exactly the limit passes; one byte more is reported once, whether its
      // line feed came with it or later, and the next line comes whole.
      {{"0123456789\n"}, 10, "L11:0123456789\n|/R:"},
      {{"0123456789x\nnext\n"}, 10, "T:|L5:next\n|/R:"},
      {{"0123456789x", "yyy", "y\nnext\n"}, 10, "T:|//L5:next\n|/R:"},
      {{"0123456789x", "tail"}, 10, "T:|//R:"},
  };
  std::string got, want;
  for (const auto& c : cases) {
    got += splitAll(c.Pieces, c.MaxLine) + "\n";
    want += c.Want + "\n";
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace chess
