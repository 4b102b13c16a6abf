// The live client: one thread waits on the server and the keyboard at once
// (poll), shows every server message the moment it arrives, and keeps the
// user's half-typed line intact around it. Compared with the alternating
// client it also knows whose move it is and says how the game ended.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_reader.h"
#include "client/client.h"
#include "client/connect.h"
#include "client/editor.h"
#include "client/escape.h"
#include "client/messages.h"
#include "protocol/protocol.h"

namespace chess {

namespace {

using client::DialTcp;
using client::EndsRenderedText;
using client::EscapeControls;
using client::Keyed;
using client::LineEditor;
using client::LineTooLong;
using client::MatchedColour;
using client::MaxBlockLines;
using client::WriteAll;

constexpr std::string_view MovesHint = "Moves: e2e4, g1f3, e7e8q | resign | quit | help\n";

constexpr std::string_view HelpText =
    "  e2e4, g1f3, e7e8q   a move: from-square, to-square, promotion letter\n"
    "                      (typed before your turn, it waits at the server)\n"
    "  resign              give up the game (asks first)\n"
    "  quit                leave at once; the game ends for your opponent too\n"
    "  help                this list\n"
    "  Enter alone         shows the board again\n";

// "WHITE" from "Move 3 | WHITE to move"; empty for any other line.
std::string sideToMove(std::string_view line) {
  const std::string_view t = TrimSpace(line);
  const std::size_t bar = t.find("| ");
  if (!t.starts_with("Move ") || !t.ends_with(" to move") || bar == std::string_view::npos) {
    return {};
  }
  const std::size_t from = bar + 2;
  const std::size_t to = t.size() - std::string_view(" to move").size();
  return from < to ? std::string(t.substr(from, to - from)) : std::string();
}

// "White" for "WHITE": how a colour reads inside a sentence.
std::string titled(std::string_view colour) {
  std::string s = EscapeControls(colour);
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
  }
  return s;
}

std::string other(std::string_view colour) {
  if (colour == "WHITE") return "BLACK";
  if (colour == "BLACK") return "WHITE";
  return {};
}

bool isYes(std::string_view answer) {
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

// One live session over a connected socket, which it owns and closes.
class LiveSession {
 public:
  LiveSession(int sock, int inFd, int outFd) : sock_(sock), inFd_(inFd), outFd_(outFd) {
    if (LineEditor::Usable(inFd, outFd)) editor_.emplace();
  }
  ~LiveSession() {
    editor_.reset();  // the terminal back in its own mode first
    ::close(sock_);
  }
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  void Run();

 private:
  enum class Phase { Greeting, Joining, Playing, Ended };

  // Prints whole lines above the user's input, then shows the prompt as it
  // now stands.
  void print(std::string_view text);
  void send(std::string_view line) { WriteAll(sock_, std::string(line) + "\n", true); }
  std::string prompt() const;
  void startPrompt();

  // 1. The server: bytes as they come, then its lines one by one.
  void readServer();
  void serverLine(const std::string& line);
  void blockLine(std::string line);
  void endBlock();
  void serverEnded(bool closed, const std::string& rest);

  // 2. The keyboard, through the editor or line by line from a pipe.
  void readConsole();
  void typed(std::string_view line);

  // Prints the closing words and ends the session.
  void finish(std::string_view words);

  int sock_;
  int inFd_;
  int outFd_;
  std::optional<LineEditor> editor_;
  LineSplitter server_{MaxServerLineBytes};
  LineSplitter console_{MaxLineBytes};
  bool consoleOpen_ = true;

  Phase phase_ = Phase::Greeting;
  bool sawWaiting_ = false;
  std::string myColour_;  // the third field of MATCHED, as sent
  std::string toMove_;    // from the last block's status line
  std::string lastBoard_;
  bool boards_ = false;  // a block has arrived
  bool inBlock_ = false;
  bool textEnded_ = false;
  std::vector<std::string> block_;
  // Lines sent and not yet answered (by a block after our move or an ERROR):
  // while the opponent is to move they wait at the server.
  int unanswered_ = 0;
  bool confirming_ = false;  // the next line answers "Resign the game?"
  bool resigned_ = false;
};

void LiveSession::print(std::string_view text) {
  if (editor_) {
    editor_->PrintAbove(text, prompt());
  } else {
    WriteAll(outFd_, text, false);
  }
}

std::string LiveSession::prompt() const {
  if (confirming_) return "Resign the game? (y/n) ";
  if (toMove_.empty()) return "> ";
  const std::string side = titled(toMove_);
  if (myColour_ != "WHITE" && myColour_ != "BLACK") return side + " to move> ";
  if (toMove_ == myColour_) return side + " (you) to move> ";
  std::string p = side + " to move, ";
  if (unanswered_ > 0) p += std::to_string(unanswered_) + " queued, ";
  return p + "waiting... ";
}

void LiveSession::startPrompt() {
  if (editor_ && phase_ == Phase::Playing && consoleOpen_) editor_->Start(prompt());
}

void LiveSession::Run() {
  while (phase_ != Phase::Ended) {
    pollfd fds[2] = {{sock_, POLLIN, 0}, {inFd_, POLLIN, 0}};
    // The keyboard is read only once there is a game to type into; before
    // that its lines wait, as in the alternating client.
    const nfds_t count = phase_ == Phase::Playing && consoleOpen_ ? 2 : 1;
    const int n = ::poll(fds, count, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      finish("Connection lost.\n");
      break;
    }
    // The server first: a board that arrived with a key press is shown
    // before the key is dealt with.
    if (fds[0].revents != 0) readServer();
    if (phase_ == Phase::Playing && count == 2 && fds[1].revents != 0) readConsole();
  }
}

void LiveSession::readServer() {
  char buf[4096];
  const ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
  const int err = n < 0 ? errno : 0;
  if (err == EINTR || err == EAGAIN) return;
  if (n > 0) server_.Append(std::string_view(buf, static_cast<std::size_t>(n)));
  while (phase_ != Phase::Ended) {
    const std::optional<ReadResult> r = server_.Next();
    if (!r) break;
    if (r->Status == ReadStatus::TooLong) {
      // As in the alternating client: a line this long is no server of ours.
      serverEnded(false, {});
      return;
    }
    serverLine(r->Text);
  }
  if (n <= 0 && phase_ != Phase::Ended) {
    // A reset counts as the server's close: it is what a server that closes
    // with our queued lines unread sends.
    serverEnded(n == 0 || err == ECONNRESET, server_.Rest());
  }
}

void LiveSession::serverLine(const std::string& line) {
  const std::string_view t = TrimSpace(line);
  switch (phase_) {
    case Phase::Greeting:
      print(EscapeControls(line));
      phase_ = Phase::Joining;
      return;
    case Phase::Joining: {
      if (t == WaitingWord && !sawWaiting_) {
        sawWaiting_ = true;
        print("Waiting for an opponent...\n");
        return;
      }
      if (!t.starts_with(MatchedWord)) {
        print("Failed to join a game.\n");
        phase_ = Phase::Ended;
        return;
      }
      myColour_ = std::string(MatchedColour(t));
      print("\nMatched! You play " + EscapeControls(myColour_) + ".\n" + std::string(MovesHint) +
            "\n");
      phase_ = Phase::Playing;
      startPrompt();
      return;
    }
    case Phase::Playing:
      if (inBlock_) {
        blockLine(line);
      } else if (t == BoardWord) {
        inBlock_ = true;
        textEnded_ = false;
        block_.clear();
      } else if (t.starts_with(ErrorWord)) {
        if (unanswered_ > 0) --unanswered_;
        print("  " + EscapeControls(t) + "\n");
      }
      return;
    case Phase::Ended:
      return;
  }
}

void LiveSession::blockLine(std::string line) {
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (textEnded_ && TrimSpace(line).empty()) {
    endBlock();
    return;
  }
  if (EndsRenderedText(line)) textEnded_ = true;
  block_.push_back(std::move(line));
  if (block_.size() >= MaxBlockLines) endBlock();
}

void LiveSession::endBlock() {
  inBlock_ = false;
  std::string shown;
  std::string joined;
  std::string side;
  for (const std::string& l : block_) {
    shown += EscapeControls(l) + "\n";
    joined += l + " ";
    if (const std::string s = sideToMove(l); !s.empty()) side = s;
  }
  lastBoard_ = shown;
  const bool firstBoard = !boards_;
  boards_ = true;

  const bool over =
      joined.find("WINS") != std::string::npos || joined.find("STALEMATE") != std::string::npos;
  if (!over) {
    if (!side.empty()) toMove_ = side;
    // A block that passes the move to the opponent answers one of our lines.
    if (!firstBoard && toMove_ != myColour_ && unanswered_ > 0) --unanswered_;
    print(shown + "\n");
    return;
  }

  // The game is over: say how, in words. A resignation shows on the board as
  // a checkmate banner; a real mate also carries the loser's check notice.
  std::string words;
  if (joined.find("STALEMATE") != std::string::npos) {
    words = "  Stalemate: the game is drawn.\n";
  } else {
    const std::string winner = joined.find("WHITE WINS") != std::string::npos   ? "WHITE"
                               : joined.find("BLACK WINS") != std::string::npos ? "BLACK"
                                                                                : "";
    const bool mate = joined.find("IS IN CHECK") != std::string::npos;
    const bool iWin = !winner.empty() && winner == myColour_;
    const bool iLose = !winner.empty() && winner == other(myColour_);
    if (resigned_ && iLose) {
      words = "  You resigned: " + titled(winner) + " wins.\n";
    } else if (mate && iWin) {
      words = "  Checkmate: you win!\n";
    } else if (mate && iLose) {
      words = "  Checkmate: " + titled(winner) + " wins; you lose.\n";
    } else if (iWin) {
      words = "  Your opponent resigned: you win!\n";
    } else if (!winner.empty()) {
      words = "  " + titled(winner) + " wins.\n";
    } else {
      words = "  The game is over.\n";
    }
  }
  finish(shown + "\n" + words);
}

void LiveSession::serverEnded(bool closed, const std::string& rest) {
  if (phase_ == Phase::Greeting) {
    print(EscapeControls(rest));
    print("Failed to join a game.\n");
    phase_ = Phase::Ended;
    return;
  }
  if (phase_ == Phase::Joining) {
    print("Failed to join a game.\n");
    phase_ = Phase::Ended;
    return;
  }
  // A block cut short is shown as far as it came; its partial line is dropped.
  std::string shown;
  if (inBlock_) {
    for (const std::string& l : block_) shown += EscapeControls(l) + "\n";
    shown += "\n";
  }
  if (!closed) {
    finish(shown + "Connection lost.\n");
  } else if (resigned_) {
    finish(shown + "The connection was closed by the server after your resignation.\n");
  } else {
    finish(shown + "The connection was closed by the server: your opponent resigned or left.\n");
  }
}

void LiveSession::readConsole() {
  if (editor_) {
    const Keyed k = editor_->ReadKey();
    if (k.End) {
      consoleOpen_ = false;
      finish("Disconnecting...\n");
      return;
    }
    if (k.Line) {
      typed(k.Text);
      startPrompt();
    }
    return;
  }
  char buf[4096];
  const ssize_t n = ::read(inFd_, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n > 0) console_.Append(std::string_view(buf, static_cast<std::size_t>(n)));
  while (phase_ == Phase::Playing) {
    const std::optional<ReadResult> r = console_.Next();
    if (!r) break;
    if (r->Status == ReadStatus::TooLong) {
      print(LineTooLong());
    } else {
      typed(r->Text);
    }
  }
  if (n <= 0 && phase_ == Phase::Playing) {
    // A last line without its line feed still counts; then the end of input
    // acts like quit.
    if (const std::string rest = console_.Rest(); !rest.empty()) typed(rest);
    consoleOpen_ = false;
    if (phase_ == Phase::Playing) finish("Disconnecting...\n");
  }
}

void LiveSession::typed(std::string_view raw) {
  const std::string line(TrimSpace(raw));
  if (confirming_) {
    confirming_ = false;
    if (isYes(line)) {
      send(ResignWord);
      resigned_ = true;
      print("  You resign; waiting for the server to end the game.\n");
    } else {
      print("  Not resigned.\n");
    }
    return;
  }
  if (line.empty()) {
    // Sent, an empty line would be refused as a move when our turn comes.
    print(lastBoard_.empty() ? std::string("\n") : lastBoard_ + "\n");
    return;
  }
  if (line == "quit" || line == QuitWord) {
    finish("Disconnecting...\n");
    return;
  }
  if (line == "resign" || line == ResignWord) {
    confirming_ = true;
    // Without a terminal there is no prompt to carry the question.
    if (!editor_) print("Resign the game? (y/n)\n");
    return;
  }
  if (line == "help") {
    print(std::string(HelpText));
    return;
  }
  if (line.size() > MaxLineBytes) {
    // Sent on, such a line would make the server drop us mid-game.
    print(LineTooLong());
    return;
  }
  send(line);
  if (editor_) editor_->Remember(line);
  ++unanswered_;
  if (!toMove_.empty() && toMove_ != myColour_ && (myColour_ == "WHITE" || myColour_ == "BLACK")) {
    print("  " + EscapeControls(line) + " is queued: the server plays it when your turn comes.\n");
  }
}

void LiveSession::finish(std::string_view words) {
  const std::string last = std::string(words) + "Goodbye!\n";
  if (editor_) {
    editor_->PrintLast(last);
  } else {
    WriteAll(outFd_, last, false);
  }
  phase_ = Phase::Ended;
}

}  // namespace

bool RunLiveClient(const std::string& addr, int inFd, int outFd) {
  std::signal(SIGPIPE, SIG_IGN);
  const Expected<int> sock = DialTcp(addr);
  if (!sock.ok()) {
    WriteAll(outFd, "Error connecting to " + addr + ": " + sock.Err->Message + "\n", false);
    return false;
  }
  LiveSession session(sock.Value, inFd, outFd);
  WriteAll(outFd, "Connected to " + addr + "\n", false);
  // Hello goes out before anything is read: it crosses the greeting.
  WriteAll(sock.Value, std::string(HelloWord) + "\n", true);
  session.Run();
  return true;
}

void PlayLive(const std::string& addr) {
  std::fflush(stdout);
  if (!RunLiveClient(addr, STDIN_FILENO, STDOUT_FILENO)) std::exit(1);
}

}  // namespace chess
