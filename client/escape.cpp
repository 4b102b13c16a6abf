/*
 * Copies text in one pass, writing control bytes as visible hex; a count of expected continuation
 * bytes decides whether 80 to 9F belongs to a character or stands alone.
 */
#include "client/escape.h"

namespace chess::client {

std::string EscapeControls(std::string_view text) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned char b) {
    out += "\\x";
    out += Hex[b >> 4];
    out += Hex[b & 15];
  };
  // Continuation bytes still owed to the UTF-8 sequence being copied.
  int owed = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const bool continuation = b >= 0x80 && b <= 0xBF;
    if (owed > 0 && continuation) {
      out += static_cast<char>(b);
      --owed;
      continue;
    }
    // A sequence cut short ends here: in E2 41 9B the 41 resets the count, so 9B is escaped.
    owed = 0;
    if (b == '\t' || b == '\r' || b == '\n') {
      out += static_cast<char>(b);
    } else if (b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F)) {
      escape(b);
    } else if (b == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      escape(b);
      // The increment consumes the second byte, which the next pass would otherwise escape again.
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(b);
      // C0, C1 and F5 to FF begin no valid sequence, so they leave the count at zero.
      if (b >= 0xC2 && b <= 0xDF) owed = 1;
      if (b >= 0xE0 && b <= 0xEF) owed = 2;
      if (b >= 0xF0 && b <= 0xF4) owed = 3;
    }
  }
  return out;
}

}  // namespace chess::client
