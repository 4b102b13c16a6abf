#include "client/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/lines.h"
#include "client/connect.h"
#include "client/escape.h"
#include "client/messages.h"
#include "protocol/protocol.h"

namespace chess {

namespace {

using client::DialTcp;
using client::EscapeControls;
using client::LineTooLong;
using client::MatchedColour;

constexpr std::string_view MovesHint = "Moves: e2e4, g1f3, e7e8q | RESIGN | QUIT\n";

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

// One session over a connected socket, which it owns and closes. Each Print is
// one write to the console, so a prompt shows before the client waits.
class Session {
 public:
  Session(int sock, int inFd, int outFd)
      : sock_(sock),
        outFd_(outFd),
        server_(sock, MaxServerLineBytes),
        console_(inFd, MaxLineBytes) {}
  ~Session() { ::close(sock_); }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Print(std::string_view text) { WriteAll(outFd_, text); }
  void Send(std::string_view text) { WriteAll(sock_, text, Sink::Socket); }

  // Reads the greeting and the pairing. Returns true when matched; otherwise
  // tells the user joining failed.
  bool Join();

  // The game loop, then "Goodbye!".
  void Play();

 private:
  // The next line from the server. A line over the limit counts as a failed
  // read and ends the stream for good.
  ReadResult readServer();

  // The next server line trimmed; on a failed read, whatever part was read.
  std::string readServerTrimmed();

  // The lines after a BOARD header, up to the empty line that closes the
  // block, which is not kept. A failed read also ends the block and drops its
  // partial line.
  std::vector<std::string> readBlock();

  // Prompts and returns the user's next line, trimmed, or nothing once the
  // console has no more lines.
  std::optional<std::string> readUserLine();

  int sock_;
  int outFd_;
  BlockingLineReader server_;
  BlockingLineReader console_;
  bool serverBroken_ = false;
};

ReadResult Session::readServer() {
  if (serverBroken_) return {};
  ReadResult r = server_.ReadLine();
  if (r.Status == ReadStatus::TooLong) {
    serverBroken_ = true;
    return {};
  }
  return r;
}

std::string Session::readServerTrimmed() {
  return std::string(TrimSpace(readServer().Text));
}

bool Session::Join() {
  // The greeting is shown as it came, line feed and all; only bytes that would
  // drive the terminal are escaped, here as in everything the server sends.
  Print(EscapeControls(readServer().Text));

  std::string line = readServerTrimmed();
  if (line == WaitingWord) {
    Print("Waiting for an opponent...\n");
    line = readServerTrimmed();  // blocks until the server pairs us
  }
  if (!line.starts_with(MatchedWord)) {
    Print("Failed to join a game.\n");
    return false;
  }
  const std::string_view myColor = MatchedColour(line);
  Print("\nMatched! You play " + EscapeControls(myColor) + ".\n");
  Print(MovesHint);
  Print("\n");
  return true;
}

std::vector<std::string> Session::readBlock() {
  BlockLines block;
  for (;;) {
    ReadResult r = readServer();
    if (r.Status != ReadStatus::Line || block.Add(std::move(r.Text))) break;
  }
  return std::move(block.Lines);
}

std::optional<std::string> Session::readUserLine() {
  for (;;) {
    Print("You> ");
    ReadResult r = console_.ReadLine();
    if (r.Status == ReadStatus::TooLong) {
      // Sent on, such a line would make the server drop us mid-game.
      const bool more = console_.DiscardRestOfLine();
      Print(LineTooLong());
      if (!more) return std::nullopt;
      continue;
    }
    // A last line without its line feed still counts; after it, the end of
    // input acts like QUIT rather than an endless stream of empty lines.
    if (r.Status == ReadStatus::End && r.Text.empty()) return std::nullopt;
    return std::string(TrimSpace(r.Text));
  }
}

void Session::Play() {
  bool gameOver = false;
  while (!gameOver) {
    // 1. One message from the server.
    const ReadResult r = readServer();
    if (r.Status != ReadStatus::Line) {
      Print("\nConnection lost.\n");
      break;
    }
    const std::string_view line = TrimSpace(r.Text);
    if (line == BoardWord) {
      const std::vector<std::string> lines = readBlock();
      Print(EscapeControls(join(lines, "\n")) + "\n\n");
      gameOver = ReadBoardBlock(lines).Over;
    } else if (line.starts_with(ErrorWord)) {
      Print("  " + EscapeControls(line) + "\n");
    }
    if (gameOver) break;

    // 2. One line from the user, sent as typed (trimmed), except QUIT, which
    // only closes our end.
    const std::optional<std::string> input = readUserLine();
    if (!input || *input == QuitWord) {
      Print("Disconnecting...\n");
      break;
    }
    Send(*input + "\n");
  }
  Print("Goodbye!\n");
}

}  // namespace

bool RunClient(const std::string& addr, int inFd, int outFd) {
  std::signal(SIGPIPE, SIG_IGN);
  const Expected<int> sock = DialTcp(addr);
  if (!sock.ok()) {
    WriteAll(outFd, "Error connecting to " + addr + ": " + sock.Err->Message + "\n");
    return false;
  }
  Session session(sock.Value, inFd, outFd);
  session.Print("Connected to " + addr + "\n");
  // Hello goes out before anything is read: it crosses the greeting.
  session.Send(std::string(HelloWord) + "\n");
  if (session.Join()) session.Play();
  return true;
}

void PlayMultiplayer(const std::string& addr) {
  // Anything printed through stdio so far must come before our own writes.
  std::fflush(stdout);
  if (!RunClient(addr, STDIN_FILENO, STDOUT_FILENO)) std::exit(1);
}

}  // namespace chess
