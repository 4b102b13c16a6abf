#include "base/text.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace chess {

namespace {

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The UTF-8 encodings of the non-ASCII white-space characters. Each is a whole
// sequence starting with a lead byte, so matching it at either end of a text is
// the same as decoding the first or last character there, and matching it at a
// position inside a text finds only a character that starts there.
constexpr std::array<std::string_view, 19> unicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// The length in bytes of the white-space character `s` starts (or ends) with;
// 0 when it has none there.
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.front())) return 1;
  for (std::string_view u : unicodeSpaces) {
    if (s.starts_with(u)) return u.size();
  }
  return 0;
}

std::size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.back())) return 1;
  for (std::string_view u : unicodeSpaces) {
    if (s.ends_with(u)) return u.size();
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string_view FirstWord(std::string_view s) {
  while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  std::size_t end = 0;
  while (end < s.size() && leadingSpace(s.substr(end)) == 0) ++end;
  return s.substr(0, end);
}

std::string WrapWords(std::string_view text, std::size_t indent, std::size_t width) {
  if (text.empty()) return "";
  const std::string margin(indent, ' ');
  std::string out = margin;
  std::size_t column = indent;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = std::min(text.find(' ', i), text.size());
    const std::string_view word = text.substr(i, end - i);
    if (column > indent && column + 1 + word.size() > width) {
      out += "\n" + margin;
      column = indent;
    } else if (column > indent) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    i = end + 1;
  }
  return out + "\n";
}

}  // namespace chess
