// Fuzzes TrimSpace, the white-space trimming both ends of the protocol apply, on
// arbitrary bytes including broken UTF-8. The result must be a substring of the
// input (a view into it), must neither start nor end with white space, and
// trimming it again must change nothing. It is also compared with a reference
// that decodes UTF-8 character by character, an invalid byte counting as one
// character that is not white space.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "protocol/protocol.h"

namespace {

constexpr char32_t Invalid = 0xFFFFFFFF;

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the character at the front of `s` (not empty); `size` is its length
// in bytes, 1 for an invalid byte. Overlong forms, surrogates and values above
// U+10FFFF are invalid.
char32_t decodeFront(std::string_view s, std::size_t& size) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  size = 1;
  const unsigned char lead = b(0);
  if (lead < 0x80) return lead;
  std::size_t n;
  char32_t c;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return Invalid;
  }
  if (s.size() < n) return Invalid;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return Invalid;
    c = (c << 6) | (b(i) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return Invalid;
  size = n;
  return c;
}

// Decodes the character at the end of `s` (not empty): the last lead byte
// within four bytes of the end starts it, and it must end exactly at the end;
// otherwise the last byte is one invalid character.
char32_t decodeBack(std::string_view s, std::size_t& size) {
  const std::size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  std::size_t start = s.size() - 1;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t n = 0;
  const char32_t c = decodeFront(s.substr(start), n);
  if (c != Invalid && start + n == s.size()) {
    size = n;
    return c;
  }
  size = 1;
  return Invalid;
}

std::string_view referenceTrim(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty() && isSpace(decodeFront(s, n))) s.remove_prefix(n);
  while (!s.empty() && isSpace(decodeBack(s, n))) s.remove_suffix(n);
  return s;
}

std::string hex(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    out += digits[b >> 4];
    out += digits[b & 15];
    out += ' ';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view out = chess::TrimSpace(in);
  const std::string detail = "input  " + hex(in) + "\nresult " + hex(out);

  // A view into the input, not a copy: callers keep the line buffer alive.
  FUZZ_CHECK(
      out.empty() || (out.data() >= in.data() && out.data() + out.size() <= in.data() + in.size()),
      detail);
  std::size_t n = 0;
  FUZZ_CHECK(out.empty() || !isSpace(decodeFront(out, n)), "starts with white space\n" + detail);
  FUZZ_CHECK(out.empty() || !isSpace(decodeBack(out, n)), "ends with white space\n" + detail);
  FUZZ_CHECK(chess::TrimSpace(out) == out, "not idempotent\n" + detail);
  const std::string_view want = referenceTrim(in);
  FUZZ_CHECK(out == want && (out.empty() || out.data() == want.data()),
             detail + "\nwant   " + hex(want));
  return 0;
}
