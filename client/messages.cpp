#include "client/messages.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "protocol/protocol.h"

namespace chess::client {

void WriteAll(int fd, std::string_view text, bool socket) {
  while (!text.empty()) {
    const ssize_t n = socket ? ::send(fd, text.data(), text.size(), MSG_NOSIGNAL)
                             : ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool EndsRenderedText(std::string_view line) {
  const std::string_view t = TrimSpace(line);
  if (t.starts_with("Move ") && t.ends_with(" to move")) return true;
  return t.size() >= 6 && t.starts_with("===") && t.ends_with("===");
}

std::string_view MatchedColour(std::string_view matched) {
  std::vector<std::string_view> fields;
  for (std::size_t blank; (blank = matched.find(' ')) != std::string_view::npos;) {
    fields.push_back(matched.substr(0, blank));
    matched.remove_prefix(blank + 1);
  }
  fields.push_back(matched);
  return fields.size() > 2 ? fields[2] : std::string_view();
}

std::string LineTooLong() {
  return "  line too long (at most " + std::to_string(MaxLineBytes) + " bytes)\n";
}

}  // namespace chess::client
