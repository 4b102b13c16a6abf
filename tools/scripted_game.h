// What the soak and the fleet driver share: a blocking loopback connection with
// bounded waits, and the moves of a game scripted by its room's ID, so that
// two players who meet only through the server both know every move and every
// Board block of their room without being told who their opponent is.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "game/game.h"

namespace chess::tools {

// Every wait on the server is bounded by this: a hang is a failure, not a stall.
inline constexpr int WaitMs = 20000;

// A blocking loopback client with bounded waits. One thread at a time.
class LineConn {
 public:
  explicit LineConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~LineConn() { Close(); }
  LineConn(const LineConn&) = delete;
  LineConn& operator=(const LineConn&) = delete;

  bool Ok() const { return fd_ >= 0; }

  // Sends all of `text`; false once the peer stopped taking it.
  bool Send(std::string_view text) {
    while (!text.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, WaitMs) != 1) return false;
      const ssize_t n = send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Up to `n` bytes: fewer when the stream ends or the wait runs out.
  std::string Read(std::size_t n, int waitMs = WaitMs) {
    while (buffered_.size() < n && fill(waitMs)) {
    }
    std::string out = buffered_.substr(0, n);
    buffered_.erase(0, out.size());
    return out;
  }

  // The next line with its line feed; what is left when the stream ends; ""
  // when the wait runs out first (a partial line stays buffered).
  std::string ReadLine(int waitMs = WaitMs) {
    std::size_t at;
    while ((at = buffered_.find('\n')) == std::string::npos && fill(waitMs)) {
    }
    if (at == std::string::npos && !ended_) return "";
    return Read(at == std::string::npos ? buffered_.size() : at + 1, waitMs);
  }

  // Reads to the end of the stream; false when the wait ran out first.
  bool ReadToClose(std::string& out, int waitMs = WaitMs) {
    while (fill(waitMs)) {
    }
    out += buffered_;
    buffered_.clear();
    return ended_;
  }

  // Discards whatever arrives for `ms` or until the stream ends.
  void Drain(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ended_ && std::chrono::steady_clock::now() < until) {
      fill(10);
      buffered_.clear();
    }
  }

  bool Ended() const { return ended_; }
  bool TimedOut() const { return timedOut_; }

  void Reset() {
    if (fd_ < 0) return;
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  bool fill(int waitMs) {
    if (ended_ || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) {
      timedOut_ = true;
      return false;
    }
    char buf[8192];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffered_;
  bool ended_ = false;
  bool timedOut_ = false;
};

// The plies of a scripted game, at most: then the side to move resigns.
inline constexpr int MaxPlies = 40;

// The move both players of room `roomID` make at `ply` of game `g`, or RESIGN:
// a fool's mate in one room of four, otherwise a random legal game seeded by
// the room's ID, to mate, stalemate or a resignation after MaxPlies.
std::string chosenMove(const std::string& roomID, const chess::Game& g, int ply);

}  // namespace chess::tools
