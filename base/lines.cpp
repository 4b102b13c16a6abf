/*
 * Cuts a byte stream into lines under one length limit, in two ways. The blocking reader scans the
 * unread bytes between begin_ and end_ and refills only when they are used up, so lines already
 * buffered are still returned before a stop is noticed. The splitter works on whatever was
 * appended and remembers in skipping_ that the tail of a too-long line is still to be dropped.
 */
#include "base/lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace chess {

bool BlockingLineReader::waitForInput() {
  if (stopFd_ < 0) return true;
  for (;;) {
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // the read reports the trouble
    // Tested before fd_, so a stop wins when both are ready.
    if (fds[0].revents != 0) {
      stopped_ = true;
      return false;
    }
    if (fds[1].revents != 0) return true;
  }
}

bool BlockingLineReader::fill() {
  if (ended_) return false;
  for (;;) {
    if (!waitForInput()) {
      ended_ = true;
      return false;
    }
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the input just as the end of the stream does: either
    // way nothing more will come from this descriptor.
    ended_ = true;
    return false;
  }
}

ReadResult BlockingLineReader::ReadLine() {
  ReadResult result;
  for (;;) {
    if (begin_ == end_ && !fill()) {
      result.Status = ReadStatus::End;
      return result;
    }
    const char* start = buf_.data() + begin_;
    const std::size_t avail = end_ - begin_;
    const void* nl = std::memchr(start, '\n', avail);
    const std::size_t take =
        nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : avail;
    // With limit 10 and "0123456789x", take is 11: begin_ moves on by 10 and the x stays for
    // DiscardRestOfLine.
    if (result.Text.size() + take > maxLine_) {
      // Consume exactly up to the limit so DiscardRestOfLine starts where the
      // kept part would have ended.
      begin_ += maxLine_ - result.Text.size();
      result.Text.clear();
      result.Text.shrink_to_fit();
      result.Status = ReadStatus::TooLong;
      return result;
    }
    if (nl != nullptr) {
      result.Text.append(start, take + 1);
      begin_ += take + 1;
      result.Status = ReadStatus::Line;
      return result;
    }
    result.Text.append(start, take);
    begin_ = end_;
  }
}

bool BlockingLineReader::DiscardRestOfLine() {
  for (;;) {
    if (begin_ == end_ && !fill()) return false;
    const char* start = buf_.data() + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (nl != nullptr) {
      begin_ += static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
      return true;
    }
    begin_ = end_;
  }
}

std::optional<ReadResult> LineSplitter::Next() {
  if (skipping_) {
    const std::size_t nl = buf_.find('\n');
    if (nl == std::string::npos) {
      buf_.clear();
      return std::nullopt;
    }
    buf_.erase(0, nl + 1);
    skipping_ = false;
  }
  const std::size_t nl = buf_.find('\n');
  // The index of the line feed is the line's length without it, so a line of exactly maxLine_
  // bytes passes.
  if (nl != std::string::npos && nl <= maxLine_) {
    ReadResult r{ReadStatus::Line, buf_.substr(0, nl + 1)};
    buf_.erase(0, nl + 1);
    return r;
  }
  // The whole long line is here and goes at once, so skipping_ stays false.
  if (nl != std::string::npos) {
    buf_.erase(0, nl + 1);
    return ReadResult{ReadStatus::TooLong, {}};
  }
  // Exactly maxLine_ bytes without a line feed must wait, as the next byte may be that line feed;
  // one more byte settles it.
  if (buf_.size() > maxLine_) {
    buf_.clear();
    skipping_ = true;
    return ReadResult{ReadStatus::TooLong, {}};
  }
  return std::nullopt;
}

std::string LineSplitter::Rest() {
  std::string rest = skipping_ ? std::string() : std::move(buf_);
  // A moved-from string has no specified content, so it is emptied before reuse.
  buf_.clear();
  skipping_ = false;
  return rest;
}

}  // namespace chess
