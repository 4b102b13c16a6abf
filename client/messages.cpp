/*
 * Picks the third blank-separated field from a message and words the over-long-line error.
 */
#include "client/messages.h"

#include <vector>

#include "protocol/protocol.h"

namespace chess::client {

std::string_view MatchedColour(std::string_view matched) {
  std::vector<std::string_view> fields;
  // Adjacent blanks yield an empty field that still counts: "a  b" has three.
  for (std::size_t blank; (blank = matched.find(' ')) != std::string_view::npos;) {
    fields.push_back(matched.substr(0, blank));
    matched.remove_prefix(blank + 1);
  }
  fields.push_back(matched);
  // The result points into the caller's text, which must outlive it.
  return fields.size() > 2 ? fields[2] : std::string_view();
}

std::string LineTooLong() {
  return "  line too long (at most " + std::to_string(MaxLineBytes) + " bytes)\n";
}

}  // namespace chess::client
