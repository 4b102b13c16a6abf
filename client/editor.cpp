#include "client/editor.h"

// libedit's readline header uses FILE without including stdio.
#include <cstdio>
//
#include <editline/readline.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "base/io.h"
#include "client/messages.h"

namespace chess::client {

namespace {

// libedit calls back with plain function pointers, so what a key finished and
// whether the terminal ended are kept here, for the one editor there is.
Keyed finished;
bool inputEnded = false;

// Set by SIGCONT: the program went on after a stop, and what the terminal
// shows of the prompt is the shell's now.
volatile std::sig_atomic_t continued = 0;
struct sigaction previousContinue {};

void onContinue(int) {
  continued = 1;
}

// Set by SIGINT (Control-C) while an editor exists.
volatile std::sig_atomic_t interrupted = 0;
struct sigaction previousInterrupt {};

void onInterrupt(int) {
  interrupted = 1;
}

void onLine(char* line) {
  finished.Line = line != nullptr;
  finished.End = line == nullptr;  // Control-D on an empty line
  if (line != nullptr) {
    finished.Text = line;
    std::free(line);
  }
}

// How long the rest of a character typed as several bytes may take to come.
// A terminal sends them together; a lone lead byte must not stall the client.
constexpr int RestOfCharacterMs = 200;

// What a key that is no character of the locale's set reads as: the
// replacement character where the set is UTF-8, else a question mark. Either
// way the line shows that something was wrong, and the client refuses it.
int notACharacter() {
  return MB_CUR_MAX > 1 ? 0xFFFD : '?';
}

// libedit calls this for one key and takes what it returns as a wide
// character, not as a byte: handed the two bytes of a UTF-8 "é" one by one, it
// would store two Latin-1 characters and send four bytes. So a character is
// read whole here, in the locale's multibyte set, and returned as one wide
// character. libedit's own reader cannot tell the end of input from "no key
// yet" in the callback interface (it just returns), so the end is noted here.
int readKey(FILE* stream) {
  const int fd = ::fileno(stream);
  std::mbstate_t state{};
  bool started = false;
  for (;;) {
    if (started) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, RestOfCharacterMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return notACharacter();
    }
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) {
      inputEnded = true;
      return started ? notACharacter() : EOF;
    }
    started = true;
    wchar_t wide = 0;
    const std::size_t used = std::mbrtowc(&wide, &c, 1, &state);
    if (used == static_cast<std::size_t>(-2)) continue;  // more bytes to come
    if (used == static_cast<std::size_t>(-1)) return notACharacter();
    return static_cast<int>(wide);
  }
}

// Sets the character set the editor reads and shows: the user's, but UTF-8
// where the user's is plain ASCII (the C locale, as in a bare environment),
// since that is what terminals send today and ASCII is a part of it.
void setCharacterSet() {
  std::setlocale(LC_CTYPE, "");
  if (std::strcmp(::nl_langinfo(CODESET), "ANSI_X3.4-1968") == 0) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }
}

// Terminal columns taken by `s`: one per character, UTF-8 continuation bytes
// taking none. Good enough for our prompts and for moves.
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::size_t terminalWidth() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

bool LineEditor::Usable(int inFd, int outFd) {
  return inFd == STDIN_FILENO && outFd == STDOUT_FILENO && ::isatty(inFd) == 1 &&
         ::isatty(outFd) == 1;
}

LineEditor::LineEditor() {
  // libedit works in wide characters and needs a character set to read and
  // show anything beyond ASCII.
  setCharacterSet();
  rl_readline_name = "chess";  // "chess:" lines of ~/.editrc apply
  rl_getc_function = readKey;
  using_history();
  // No SA_RESTART: the wait for a key is interrupted, and its caller redraws.
  struct sigaction onCont {};
  onCont.sa_handler = onContinue;
  sigemptyset(&onCont.sa_mask);
  ::sigaction(SIGCONT, &onCont, &previousContinue);
  struct sigaction onInt {};
  onInt.sa_handler = onInterrupt;
  sigemptyset(&onInt.sa_mask);
  ::sigaction(SIGINT, &onInt, &previousInterrupt);
}

LineEditor::~LineEditor() {
  Stop();
  ::sigaction(SIGCONT, &previousContinue, nullptr);
  ::sigaction(SIGINT, &previousInterrupt, nullptr);
}

bool LineEditor::Interrupted() {
  return interrupted != 0;
}

int LineEditor::Wait(pollfd* fds, nfds_t count, int timeoutMs) {
  // The signals are blocked while the flags are looked at, and let in only
  // inside ppoll: none can slip between the look and the wait.
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGCONT);
  sigaddset(&block, SIGINT);
  ::sigprocmask(SIG_BLOCK, &block, &old);
  int n = -1;
  int err = EINTR;
  if (continued == 0 && interrupted == 0) {
    timespec limit{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    n = ::ppoll(fds, count, timeoutMs < 0 ? nullptr : &limit, &old);
    err = errno;
  }
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

bool LineEditor::Resumed() {
  if (continued == 0) return false;
  continued = 0;
  if (!started_) return false;
  WriteAll(STDOUT_FILENO, "\r\x1b[J");
  rl_forced_update_display();
  return true;
}

void LineEditor::Start(const std::string& prompt, const std::string& text) {
  if (started_) return;
  prompt_ = prompt;
  finished = Keyed{};
  rl_callback_handler_install(prompt_.c_str(), onLine);
  started_ = true;
  if (!text.empty()) {
    // The handler has drawn the prompt alone: take it off and draw it again
    // with the text, as a redraw after printing does.
    const std::string clear = clearInput();
    rl_insert_text(text.c_str());
    WriteAll(STDOUT_FILENO, clear);
    rl_forced_update_display();
  }
}

void LineEditor::Stop() {
  if (!started_) return;
  rl_callback_handler_remove();
  started_ = false;
}

Keyed LineEditor::ReadKey() {
  if (!started_) return {};
  finished = Keyed{};
  rl_callback_read_char();
  if (inputEnded && !finished.Line) finished.End = true;
  if (finished.Line || finished.End) Stop();
  return finished;
}

void LineEditor::PrintAbove(std::string_view text, const std::string& prompt) {
  if (!started_) {
    WriteAll(STDOUT_FILENO, text);
    return;
  }
  WriteAll(STDOUT_FILENO, clearInput() + std::string(text));
  prompt_ = prompt;
  rl_set_prompt(prompt_.c_str());
  rl_forced_update_display();
}

void LineEditor::PrintLast(std::string_view text) {
  if (started_) {
    WriteAll(STDOUT_FILENO, clearInput() + std::string(text));
    Stop();
  } else {
    WriteAll(STDOUT_FILENO, text);
  }
}

// Back to the first row of the prompt and clear from there down; libedit then
// draws the prompt and the line anew where the cursor stands. libedit's
// readline interface has no call that only clears the line it shows.
std::string LineEditor::clearInput() const {
  const std::string_view typed =
      rl_line_buffer != nullptr ? std::string_view(rl_line_buffer) : std::string_view();
  const std::size_t point = rl_point > 0 ? static_cast<std::size_t>(rl_point) : 0;
  const std::size_t row =
      (columns(prompt_) + columns(typed.substr(0, std::min(point, typed.size())))) /
      terminalWidth();
  std::string out = "\r";
  if (row > 0) out += "\x1b[" + std::to_string(row) + "A";
  return out + "\x1b[J";
}

void LineEditor::Remember(const std::string& line) {
  add_history(line.c_str());
}

}  // namespace chess::client
