// The kit's pseudo-terminal child and the screen it draws on.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "testkit/testkit.h"

namespace chess::testkit {

namespace {

// A deadline already passed gives 0, not a negative number, which poll() would take as no limit at
// all.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Screen::Screen(int rows, int cols)
    : rows_(rows), cols_(cols), cells_(static_cast<std::size_t>(rows), std::string(cols, ' ')) {}

// On the bottom row the screen scrolls: the top row is dropped, a blank one is added and row_
// stays. The column is kept, so a bare line feed does not return to the left edge.
void Screen::lineFeed() {
  if (row_ + 1 < rows_) {
    ++row_;
    return;
  }
  cells_.erase(cells_.begin());
  cells_.emplace_back(static_cast<std::size_t>(cols_), ' ');
}

void Screen::put(char c) {
  // After a character in the last of 80 columns col_ is 80. Only another printable one moves to
  // the next row; a carriage return first cancels the wrap.
  if (col_ >= cols_) {  // the wrap a vt100 keeps pending until the next character
    col_ = 0;
    lineFeed();
  }
  cells_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(col_)] = c;
  ++col_;
}

void Screen::csi(std::string_view params, char final) {
  // An omitted parameter is stored as -1, so "5;" gives {5, -1} and "" gives {-1}. The list is
  // therefore never empty and n[0] is always there. Other characters, such as the "?" in "?25",
  // are skipped.
  std::vector<int> n;
  int value = -1;
  for (const char c : params) {
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
    } else if (c == ';') {
      n.push_back(value);
      value = -1;
    }
  }
  n.push_back(value);
  // Zero and omitted both take the fallback, so cursor moves go at least one step.
  const auto arg = [&](std::size_t i, int fallback) {
    return i < n.size() && n[i] > 0 ? n[i] : fallback;
  };
  const auto clampRow = [&](int r) { return std::clamp(r, 0, rows_ - 1); };
  const auto clampCol = [&](int c) { return std::clamp(c, 0, cols_ - 1); };
  std::string& line = cells_[static_cast<std::size_t>(row_)];
  // With a wrap pending col_ is one past the row; edits then act on the last cell.
  const auto col = static_cast<std::size_t>(std::min(col_, cols_ - 1));
  switch (final) {
    case 'A':
      row_ = clampRow(row_ - arg(0, 1));
      break;
    case 'B':
      row_ = clampRow(row_ + arg(0, 1));
      break;
    case 'C':
      col_ = clampCol(col_ + arg(0, 1));
      break;
    case 'D':
      col_ = clampCol(std::min(col_, cols_ - 1) - arg(0, 1));
      break;
    case 'G':
      col_ = clampCol(arg(0, 1) - 1);
      break;
    case 'H':
    case 'f':
      // Positions count from 1 on the wire and from 0 here: "3;10H" sets row_ 2 and col_ 9.
      row_ = clampRow(arg(0, 1) - 1);
      col_ = clampCol(arg(1, 1) - 1);
      break;
    case 'K': {
      const int mode = std::max(n[0], 0);
      if (mode == 0) line.replace(col, line.size() - col, line.size() - col, ' ');
      // The cell under the cursor is erased too, hence col + 1.
      if (mode == 1) line.replace(0, col + 1, col + 1, ' ');
      if (mode == 2) line.assign(static_cast<std::size_t>(cols_), ' ');
      break;
    }
    case 'J': {
      const int mode = std::max(n[0], 0);
      if (mode == 0) {
        line.replace(col, line.size() - col, line.size() - col, ' ');
        for (int r = row_ + 1; r < rows_; ++r) {
          cells_[static_cast<std::size_t>(r)].assign(static_cast<std::size_t>(cols_), ' ');
        }
      }
      if (mode == 2) {
        for (std::string& r : cells_) r.assign(static_cast<std::size_t>(cols_), ' ');
      }
      break;
    }
    case 'P': {
      // Deletes at most up to the row's end and pads with blanks to keep the width: two cells at
      // column 2 of "abcdef" leave "abef  ".
      const std::size_t k =
          std::min<std::size_t>(static_cast<std::size_t>(arg(0, 1)), line.size() - col);
      line.erase(col, k);
      line.append(k, ' ');
      break;
    }
    case '@': {
      const std::size_t k =
          std::min<std::size_t>(static_cast<std::size_t>(arg(0, 1)), line.size() - col);
      // Cells pushed past the right edge are lost: one blank at column 2 of "abcdef" gives "ab
      // cde".
      line.insert(col, k, ' ');
      line.resize(static_cast<std::size_t>(cols_));
      break;
    }
    default:
      break;  // colours, modes, scrolling regions: nothing a test reads
  }
}

// An unfinished escape sequence stays in pending_ between calls, so one split across two reads is
// still understood.
void Screen::Feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (!pending_.empty()) {
      pending_ += c;
      if (pending_.size() == 2 && c != '[') {
        // ESC ( B and the like take one more byte; ESC = and the like none.
        if (c != '(' && c != ')') pending_.clear();
        continue;
      }
      if (pending_.size() == 3 && (pending_[1] == '(' || pending_[1] == ')')) {
        pending_.clear();
        continue;
      }
      // "[" itself lies in the range of final bytes, so the size check keeps it from ending the
      // sequence it opens.
      if (pending_.size() > 2 && pending_[1] == '[' && c >= 0x40 && c <= 0x7E) {
        // Drops ESC, "[" and the final byte: "2;5H" after ESC [ passes on "2;5".
        csi(std::string_view(pending_).substr(2, pending_.size() - 3), c);
        pending_.clear();
      }
      if (pending_.size() > 64) pending_.clear();  // not a sequence we know
      continue;
    }
    switch (c) {
      case '\x1b':
        pending_ = c;
        break;
      case '\r':
        col_ = 0;
        break;
      case '\n':
        lineFeed();
        break;
      case '\b':
        if (col_ > 0) col_ = std::min(col_, cols_) - 1;
        break;
      case '\t':
        // Tab stops are every 8 columns: column 5 goes to 8, and the last stop is the right edge.
        col_ = std::min((col_ / 8 + 1) * 8, cols_ - 1);
        break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would be negative and vanish.
        // Each byte of a UTF-8 character takes a cell of its own.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) put(c);
        break;  // the bell and other controls draw nothing
    }
  }
}

std::string Screen::Text() const {
  std::vector<std::string> rows;
  // For a blank row the search gives npos, and npos + 1 wraps to 0, so the row becomes empty and
  // can be dropped if it is at the bottom.
  for (const std::string& r : cells_) rows.push_back(r.substr(0, r.find_last_not_of(' ') + 1));
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "\n" : "") + rows[i];
  return out;
}

std::string Screen::CursorLine() const {
  const std::string& r = cells_[static_cast<std::size_t>(row_)];
  return r.substr(0, r.find_last_not_of(' ') + 1);
}

PtyChild::PtyChild(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Split before the fork: the child of a threaded test allocates as little
  // as it can.
  std::vector<std::pair<std::string, std::string>> settings;
  for (const std::string& e : env) {
    const std::size_t eq = e.find('=');
    // Only the first "=" splits, so "A=b=c" sets A to "b=c"; an entry without one is ignored.
    if (eq != std::string::npos) settings.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  int master = -1;
  // The child gets the terminal as its controlling terminal and as standard input, output and
  // error, with the window size already set.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    ::setenv("TERM", "vt100", 1);
    ::setenv("EDITRC", "/dev/null", 1);
    // Applied after TERM and EDITRC, so the caller's env can override both.
    for (const auto& [name, value] : settings) ::setenv(name.c_str(), value.c_str(), 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  master_ = Fd(master);
  pid_ = pid;
}

PtyChild::~PtyChild() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void PtyChild::Type(std::string_view keys) {
  if (master_.Get() >= 0) WriteAll(master_.Get(), keys);
}

// False only once the output has ended; a budget that passes or an interrupted read gives true, so
// callers must check their own deadline. The same bytes go to output_ and to screen_.
bool PtyChild::readSome(milliseconds budget) {
  if (outEnded_) return false;
  if (!PollFor(master_.Get(), POLLIN, static_cast<int>(budget.count()))) return true;
  char buf[4096];
  const ssize_t n = ::read(master_.Get(), buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {  // EIO once the child and its terminal are gone
    outEnded_ = true;
    return false;
  }
  output_.append(buf, static_cast<std::size_t>(n));
  screen_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
  return true;
}

// The condition is tested before any read, so a screen that already satisfies it returns at once,
// and once more when time or output runs out.
bool PtyChild::WaitFor(const std::function<bool(const Screen&)>& done) {
  const auto deadline = Clock::now() + Patience;
  while (!done(screen_)) {
    if (Clock::now() >= deadline || !readSome(milliseconds(remainingMs(deadline)))) {
      return done(screen_);
    }
  }
  return true;
}

// Searches the screen as it stands, not the whole output: text scrolled off or erased is not
// found, nor are trailing spaces on a row. Rows are joined by "\n".
bool PtyChild::WaitForText(std::string_view needle) {
  return WaitFor([&](const Screen& s) { return s.Text().find(needle) != std::string::npos; });
}

// Counts raw bytes, so even a bell or a cursor move breaks the quiet. If the output ends, it
// returns before the time is up.
bool PtyChild::StaysQuiet(milliseconds quiet) {
  const std::size_t before = output_.size();
  const auto deadline = Clock::now() + quiet;
  while (Clock::now() < deadline && readSome(milliseconds(remainingMs(deadline)))) {
  }
  return output_.size() == before;
}

// Drains the output first, since a child blocked on a full terminal could not exit. A result of -1
// can mean no child, death by a signal or a time-out.
int PtyChild::Wait() {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + Patience;
  while (!outEnded_ && Clock::now() < deadline) readSome(milliseconds(remainingMs(deadline)));
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
      return -1;
    }
    ::usleep(10000);
  }
}

}  // namespace chess::testkit
