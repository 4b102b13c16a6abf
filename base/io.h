// Writing a whole text to a descriptor: the one loop every writer of the
// program shares (the consoles, the clients' sockets, the tools).
#pragma once

#include <string_view>

namespace chess {

// What a descriptor is, for how it is written.
enum class Sink {
  File,    // write(2): a terminal, a pipe, a file
  Socket,  // send(2) without SIGPIPE, so a peer that has gone is an error, not a signal
  Either,  // a socket when it is one, else as File (one failed send first)
};

// Writes all of `text` to `fd`, one system call per chunk the kernel takes,
// resuming after EINTR. Returns false when the descriptor stopped taking it
// (the rest is not written); most callers do not look: a reader that has
// gone is noticed by whoever reads from it.
bool WriteAll(int fd, std::string_view text, Sink sink = Sink::File);

}  // namespace chess
