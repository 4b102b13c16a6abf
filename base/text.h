// White space and words in typed and received lines: the one definition of
// white space the whole program trims and splits by, so that a word means the
// same at the local console, in the protocol and at the operator's console.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace chess {

// `s` without leading and trailing white space: ASCII space, tab, line feed,
// vertical tab, form feed, carriage return, and the Unicode white-space
// characters in UTF-8 (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Invalid UTF-8 is not white space and stops trimming.
// The result is a view into `s`.
std::string_view TrimSpace(std::string_view s);

// The first word of `s`: the run of characters that are not white space (as
// TrimSpace means it) after any leading white space; empty when `s` holds none.
// A view into `s`.
std::string_view FirstWord(std::string_view s);

// `text` (words separated by single spaces) as lines of at most `width`
// columns, each after `indent` spaces and ending in a line feed, broken at
// spaces; a word longer than a line stands alone on its own. Empty for empty
// text. For move lists shown at a console.
std::string WrapWords(std::string_view text, std::size_t indent = 2, std::size_t width = 78);

}  // namespace chess
