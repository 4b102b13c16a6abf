// The live client: one thread waits on the server and the keyboard at once
// (poll), shows every server message the moment it arrives, and keeps the
// user's half-typed line intact around it. Compared with the alternating
// client it knows the game: from the first board on it follows the position
// with the rules engine, so it names every move, reads moves in algebraic
// notation, refuses what cannot be played before sending it, tells a
// resignation from a mate, and can keep the game as PGN.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/lines.h"
#include "client/client.h"
#include "client/connect.h"
#include "client/editor.h"
#include "client/escape.h"
#include "client/messages.h"
#include "client/track.h"
#include "game/game.h"
#include "protocol/protocol.h"

namespace chess {

namespace {

using client::BlacksDiagram;
using client::ClocksShown;
using client::DialTcp;
using client::EscapeControls;
using client::Keyed;
using client::LineEditor;
using client::LineTooLong;
using client::MatchedColour;
using client::MoveBetween;
using client::MsUntilClockTextChanges;
using client::ReadBlock;
using client::ShownBlock;

constexpr std::string_view MovesHint =
    "Moves: e4, Nf3, O-O, e8=Q or e2e4 | moves | resign | quit | help\n";

constexpr std::string_view HelpText =
    "  e4, Nf3, exd5, O-O, e8=Q   a move in algebraic notation\n"
    "  e2e4, g1f3, e7e8q          or from-square, to-square, promotion letter\n"
    "                             (a move goes out only on your turn: typed\n"
    "                             before it, it stays on the line until then)\n"
    "  draw                       offer a draw, or accept the one offered\n"
    "                             (on a server that takes offers)\n"
    "  moves                      the moves so far\n"
    "  board, or Enter alone      the board again\n"
    "  resign                     give up the game (asks first)\n"
    "  quit                       leave at once; the game ends for your opponent too\n"
    "  help                       this list\n";

constexpr std::string_view LiveUsageText =
    "Usage: chess connect --live [--server-board] [--pgn FILE] <host:port>\n"
    "  --server-board   show the server's board text as it comes (Black's board\n"
    "                   is otherwise drawn from Black's side)\n"
    "  --pgn FILE       write the game to FILE as PGN when it ends\n";

// "White" for White: how a colour reads inside a sentence.
std::string titled(std::int64_t colour) {
  return colour == White ? "White" : "Black";
}

bool isYes(std::string_view answer) {
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

bool isAscii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// How a game ended, for its PGN record.
struct Ending {
  GameResult Result = GameOngoing;
  std::string Termination = "abandoned";  // the PGN Termination tag
  std::string Comment;                    // said after the last move
};

// One live session over a connected socket, which it owns and closes, as it
// owns the PGN file's descriptor when there is one.
class LiveSession {
 public:
  LiveSession(int sock, int inFd, int outFd, const LiveOptions& options, PgnFile pgn)
      : sock_(sock), inFd_(inFd), outFd_(outFd), options_(options), pgn_(std::move(pgn)) {
    if (LineEditor::Usable(inFd, outFd)) editor_.emplace();
  }
  ~LiveSession() {
    editor_.reset();  // the terminal back in its own mode first
    ::close(sock_);
    DiscardPgnFile(pgn_);  // a game that was never written
  }
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  void Run();

 private:
  enum class Phase { Greeting, Joining, Playing, Ended };
  // Whether the client follows the game: not before the first board, then as
  // long as every board follows from the last by one legal move.
  enum class Follow { NotYet, Following, Lost };

  // Prints whole lines above the user's input, then shows the prompt as it
  // now stands.
  void print(std::string_view text);
  void send(std::string_view line) { WriteAll(sock_, std::string(line) + "\n", Sink::Socket); }
  std::string prompt() const;
  void startPrompt();

  // 1. The server: bytes as they come, then its lines one by one.
  void readServer();
  void serverLine(const std::string& line);
  void blockLine(std::string line);
  void endBlock();
  void serverEnded(bool closed, const std::string& rest);

  // 2. Following the game: takes a block's board into the record, or gives
  //    up following with a word to the user. Returns the SAN of the move the
  //    board shows, if it shows one.
  std::optional<std::string> follow(const ShownBlock& shown);
  void loseTrack(std::string_view why);
  std::int64_t resignedSide(const ShownBlock& shown) const;
  std::string shownText(const ShownBlock& shown) const;
  std::string gameOverWords(const ShownBlock& shown, Ending& ending);

  // 3. The keyboard, through the editor or line by line from a pipe. From a
  //    pipe, lines are taken only when they can be played or answered.
  void readConsole();
  void takePipeLines();
  bool pipeLineWanted() const;
  void typed(std::string_view line);
  void typedMove(const std::string& line);
  void offerDraw();

  // How the game ends when this client's player leaves it: after a
  // resignation the game is already lost, whatever the server says after.
  Ending leaving() const {
    if (resigned_ && me_ != 0) {
      return {me_ == White ? BlackWins : WhiteWins, "normal", titled(me_) + " resigns"};
    }
    return {GameOngoing, "abandoned",
            (me_ == 0 ? std::string("The player") : titled(me_)) + " left the game"};
  }
  // Prints the closing words, writes the record and ends the session.
  void finish(std::string_view words, const Ending& ending = {});
  std::string writeRecord(const Ending& ending);

  int sock_;
  int inFd_;
  int outFd_;
  LiveOptions options_;
  PgnFile pgn_;  // Fd -1 without --pgn
  std::optional<LineEditor> editor_;
  LineSplitter server_{MaxServerLineBytes};
  LineSplitter console_{MaxLineBytes};
  bool consoleOpen_ = true;
  bool pipeEnded_ = false;  // the end of a piped input has been read

  Phase phase_ = Phase::Greeting;
  bool sawWaiting_ = false;
  std::string myColour_;     // the third field of MATCHED, as sent
  std::string room_;         // its second field
  std::int64_t me_ = 0;      // White or Black; 0 when MATCHED named neither
  std::int64_t toMove_ = 0;  // from the last block's status line; 0 before one
  std::string lastBoard_;
  bool inBlock_ = false;
  BlockLines block_;

  Follow follow_ = Follow::NotYet;
  GameRecord record_ = NewGameRecord();

  // The move sent and not yet answered by a board or an ERROR: until then no
  // other goes out, so nothing ever waits at the server to be played blind.
  std::string sent_;
  std::string keep_;      // a line given back to the editor, refused for now
  std::string lostNote_;  // why the game is no longer followed, said under the board
  std::string drawNote_;  // a draw by the rules that the server does not make, likewise
  Termination drawSaid_ = Termination::None;
  bool confirming_ = false;  // the next line answers "Resign the game?"
  bool resigned_ = false;
  bool drawOffered_ = false;   // the opponent's offer stands: our draw accepts it
  bool drawSent_ = false;      // our draw went out, and no move since
  bool noDrawOffers_ = false;  // the server answered a draw with an ERROR

  // The clocks of the last clocked block, when it came, and the side whose
  // clock was running then (0: none). Shown counting down in the prompt; the
  // next block's figures replace them, since only the server's count.
  struct Clocks {
    bool Known = false;
    std::int64_t WhiteMs = 0;
    std::int64_t BlackMs = 0;
    std::int64_t Running = 0;
    std::chrono::steady_clock::time_point At;
  } clocks_;
  std::string shownPrompt_;  // the prompt as last drawn, to redraw only a change
  // How long the wait for input may last before the prompt's clock changes.
  int clockWaitMs() const;
  std::int64_t elapsedMs() const;
};

void LiveSession::print(std::string_view text) {
  if (editor_) {
    shownPrompt_ = prompt();
    editor_->PrintAbove(text, shownPrompt_);
  } else {
    WriteAll(outFd_, text);
  }
}

std::string LiveSession::prompt() const {
  if (confirming_) return "Resign the game? (y/n) ";
  if (toMove_ == 0) return "> ";
  std::string side = titled(toMove_);
  if (clocks_.Known) {
    side = "[" + ClocksShown(clocks_.WhiteMs, clocks_.BlackMs, clocks_.Running, elapsedMs()) +
           "] " + side;
  }
  if (me_ == 0) return side + " to move> ";
  if (toMove_ == me_ && !sent_.empty()) return side + " (you) to move, " + sent_ + " sent... ";
  if (toMove_ == me_) return side + " (you) to move> ";
  return side + " to move, waiting... ";
}

void LiveSession::startPrompt() {
  if (editor_ && phase_ == Phase::Playing && consoleOpen_) {
    shownPrompt_ = prompt();
    editor_->Start(shownPrompt_, keep_);
    keep_.clear();
  }
}

std::int64_t LiveSession::elapsedMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               clocks_.At)
      .count();
}

int LiveSession::clockWaitMs() const {
  if (!editor_ || !editor_->Started() || !clocks_.Known || clocks_.Running == 0) return -1;
  const std::int64_t figure = clocks_.Running == White ? clocks_.WhiteMs : clocks_.BlackMs;
  return MsUntilClockTextChanges(figure - elapsedMs());
}

void LiveSession::Run() {
  while (phase_ != Phase::Ended) {
    if (!editor_) takePipeLines();
    if (phase_ == Phase::Ended) break;
    if (editor_ && LineEditor::Interrupted()) {
      finish("Disconnecting...\n", leaving());
      break;
    }
    pollfd fds[2] = {{sock_, POLLIN, 0}, {inFd_, POLLIN, 0}};
    // The keyboard is read only once there is a game to type into; before
    // that its lines wait, as in the alternating client. A pipe is read only
    // while its next line can be dealt with.
    const bool console =
        phase_ == Phase::Playing && consoleOpen_ && !pipeEnded_ && (editor_ || pipeLineWanted());
    const nfds_t count = console ? 2 : 1;
    const int n = editor_ ? LineEditor::Wait(fds, count, clockWaitMs()) : ::poll(fds, count, -1);
    if (n < 0 && errno == EINTR) {
      if (editor_) editor_->Resumed();
      continue;
    }
    if (n == 0) {
      // A clock in the prompt has come to show another figure.
      if (const std::string now = prompt(); editor_ && editor_->Started() && now != shownPrompt_) {
        shownPrompt_ = now;
        editor_->SetPrompt(now);
      }
      continue;
    }
    if (n < 0) {
      finish("Connection lost.\n", {GameOngoing, "abandoned", "The connection was lost"});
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
    // with our lines unread sends.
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
      me_ = myColour_ == "WHITE" ? White : myColour_ == "BLACK" ? Black : 0;
      if (const std::size_t blank = t.find(' '); blank != std::string_view::npos) {
        const std::string_view fields = t.substr(blank + 1);
        room_ = std::string(fields.substr(0, fields.find(' ')));
      }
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
        block_ = {};
      } else if (t == DrawOfferedLine) {
        drawOffered_ = true;
        print(
            "  Your opponent offers a draw: type draw to accept it, or play a move to decline "
            "it.\n");
      } else if (t == DrawDeclinedLine) {
        print("  Your opponent declined your draw offer.\n");
      } else if (t.starts_with(ErrorWord)) {
        if (drawSent_ && sent_.empty() && t == TrimSpace(ErrorLine(DrawAlreadyOffered))) {
          drawSent_ = false;
          print("  You have offered a draw already; your opponent has not answered yet.\n");
          return;
        }
        std::string said = "  " + EscapeControls(t);
        if (!sent_.empty()) {
          said += " (the server's answer to " + sent_ + ")";
        } else if (drawSent_) {
          said += " (the server's answer to your draw offer: it takes none)";
          noDrawOffers_ = true;
        }
        sent_.clear();
        drawSent_ = false;
        print(said + "\n");
      }
      return;
    case Phase::Ended:
      return;
  }
}

void LiveSession::blockLine(std::string line) {
  if (block_.Add(std::move(line))) endBlock();
}

void LiveSession::loseTrack(std::string_view why) {
  follow_ = Follow::Lost;
  lostNote_ = "  (" + std::string(why) +
              ": from here on the boards are shown as they come, and moves are no longer "
              "named.)\n";
}

std::optional<std::string> LiveSession::follow(const ShownBlock& shown) {
  if (follow_ == Follow::Lost) return std::nullopt;
  if (!shown.HasDiagram) {
    loseTrack("The server's text is not a board this client can read");
    return std::nullopt;
  }
  if (follow_ == Follow::NotYet) {
    if (shown.Grid != NewBoard().Grid || shown.ToMove != White) {
      loseTrack("The game does not start from the initial position");
      return std::nullopt;
    }
    follow_ = Follow::Following;
    return std::nullopt;
  }

  // 1. The move the board shows: none (a resignation, or the same board
  //    again), or exactly one legal move of the side to move.
  std::optional<std::string> san;
  if (shown.Grid != record_.Current().Grid) {
    const std::optional<Move> m = MoveBetween(record_.Current(), record_.Turn(), shown.Grid);
    if (!m) {
      loseTrack("This board does not follow from the last one by one legal move");
      return std::nullopt;
    }
    san = record_.Play(*m).Value;
    // The server knows no draw but stalemate; the players may want to know
    // that the rules would draw here, once for each reason.
    const Termination reason = record_.Outcome().Reason;
    if (reason != Termination::None && reason != Termination::Checkmate &&
        reason != Termination::Stalemate && reason != drawSaid_) {
      drawSaid_ = reason;
      drawNote_ = "  (By " + std::string(TerminationText(reason)) +
                  " the rules would draw this game; this server knows no such draw and plays "
                  "on.)\n";
    }
  }

  // 2. What the text under the board says must fit the position: the side to
  //    move while the game goes on, a stalemate only where there is one, a
  //    win for the mating side where there is a mate.
  const Board& now = record_.Current();
  const std::int64_t turn = record_.Turn();
  const bool canMove = now.hasLegalMove(turn);
  const bool check = now.isInCheck(turn);
  bool fits = true;
  // A flag that falls or a draw agreed comes with no move and fits any
  // position; a draw by the rules comes with the move that made it.
  if (shown.Banner == GameOngoing && !shown.Said.Over) fits = canMove && shown.ToMove == turn;
  if (shown.Banner == Draw) fits = !canMove && !check;
  if (shown.Banner == WhiteWins || shown.Banner == BlackWins) {
    fits = canMove || (check && shown.Banner == (turn == White ? BlackWins : WhiteWins));
  }
  if (!fits) {
    loseTrack("The text under this board does not fit its position");
    return std::nullopt;
  }
  return san;
}

// The side that resigned, when the game is followed and the block announces
// a win in a position that is no mate; 0 otherwise.
std::int64_t LiveSession::resignedSide(const ShownBlock& shown) const {
  if (follow_ != Follow::Following) return 0;
  if (shown.Banner != WhiteWins && shown.Banner != BlackWins) return 0;
  const std::int64_t loser = shown.Banner == WhiteWins ? Black : White;
  const Board& now = record_.Current();
  return !now.hasLegalMove(loser) && now.isInCheck(loser) ? 0 : loser;
}

// The block as the user sees it, unless the server's own text is asked for:
// Black's board from Black's side, and a resignation's banner (which reads
// like a mate's) saying what happened. Everything else as the server sent it.
std::string LiveSession::shownText(const ShownBlock& shown) const {
  std::string text;
  if (!shown.HasDiagram || options_.ServerBoard) {
    for (const std::string& l : block_.Lines) text += EscapeControls(l) + "\n";
    return text;
  }
  if (me_ == Black) {
    text = BlacksDiagram(shown.Grid);
  } else {
    for (std::size_t i = 0; i < 10; ++i) text += block_.Lines[i] + "\n";
  }
  const std::int64_t resigned = resignedSide(shown);
  for (const std::string& l : shown.Rest) {
    if (resigned != 0 && TrimSpace(l).starts_with("=== CHECKMATE!")) {
      text += "  === " + colorName(resigned) + " RESIGNED! " + colorName(Opponent(resigned)) +
              " WINS! ===\n";
    } else {
      text += EscapeControls(l) + "\n";
    }
  }
  return text;
}

void LiveSession::endBlock() {
  inBlock_ = false;
  const ShownBlock shown = ReadBlock(block_.Lines);
  const std::optional<std::string> san = follow(shown);
  const std::string text = shownText(shown);
  lastBoard_ = text;
  sent_.clear();  // every board answers the move on its way, if there is one

  std::string named;
  if (san) {
    // The move was the side's before this board: the record has passed the turn.
    const std::int64_t mover = Opponent(record_.Turn());
    named = (mover == me_ ? std::string("You") : titled(mover)) + " played " + *san + "\n";
  }

  const bool over = shown.Said.Over;
  // A server that draws by the rules says so in the banner, so the note that
  // the rules would draw is only for one that plays on.
  std::string note = (over ? std::string() : drawNote_) + lostNote_;
  drawNote_.clear();
  lostNote_.clear();
  // An offer lapses with our move, which declines it; the offerer's own
  // move leaves it standing.
  if (shown.ToMove != me_) drawOffered_ = false;
  clocks_.Known = shown.Said.WhiteMs.has_value() && !over;
  if (clocks_.Known) {
    clocks_.WhiteMs = *shown.Said.WhiteMs;
    clocks_.BlackMs = *shown.Said.BlackMs;
    clocks_.At = std::chrono::steady_clock::now();
    // A side's clock runs from its first move on: White's from move 2,
    // Black's from move 3 (the status line's number counts White's moves).
    const std::int64_t side = shown.Said.ToMove;
    const std::int64_t firstRunning = side == White ? 2 : 3;
    clocks_.Running = shown.Said.MoveNumber >= firstRunning ? side : 0;
  }
  if (!over) {
    if (shown.ToMove != 0) toMove_ = shown.ToMove;
    print(named + text + "\n" + note);
    return;
  }
  Ending ending;
  const std::string words = gameOverWords(shown, ending);
  finish(named + text + "\n" + note + words, ending);
}

// Says how the game ended. A win's banner reads "CHECKMATE" after a
// resignation too, and a check notice may stand above it then: only the
// position the client has followed tells the two apart.
std::string LiveSession::gameOverWords(const ShownBlock& shown, Ending& ending) {
  ending.Termination = "normal";
  const BlockReading& said = shown.Said;
  switch (said.End) {
    case BlockEnd::Stalemate:
      ending.Result = Draw;
      ending.Comment = "Stalemate";
      return "  Stalemate: the game is drawn.\n";
    case BlockEnd::Repetition:
    case BlockEnd::FiftyMoves:
    case BlockEnd::Material:
    case BlockEnd::Agreement: {
      const std::string why = said.End == BlockEnd::Repetition   ? "threefold repetition"
                              : said.End == BlockEnd::FiftyMoves ? "the fifty-move rule"
                              : said.End == BlockEnd::Material   ? "insufficient material"
                                                                 : "agreement";
      ending.Result = Draw;
      ending.Comment = "Draw by " + why;
      return "  The game is drawn by " + why + ".\n";
    }
    case BlockEnd::OtherDraw:
      ending.Result = Draw;
      ending.Comment = "Draw";
      return "  The game is drawn.\n";
    case BlockEnd::TimeUp:
    case BlockEnd::TimeUpDraw: {
      const std::int64_t loser = said.Loser;
      const std::int64_t winner = Opponent(loser);
      const bool drawn = said.End == BlockEnd::TimeUpDraw;
      ending.Termination = "time forfeit";
      ending.Result = drawn ? Draw : winner == White ? WhiteWins : BlackWins;
      const std::string whose = loser == me_ ? std::string("Your") : titled(loser) + "'s";
      ending.Comment = titled(loser) + "'s time is up";
      if (drawn) {
        ending.Comment += "; " + titled(winner) + " cannot mate";
        return "  " + whose + " time is up, but " +
               (winner == me_ ? std::string("you cannot") : titled(winner) + " cannot") +
               " mate: the game is drawn.\n";
      }
      if (winner == me_) return "  " + whose + " time is up: you win!\n";
      if (loser == me_) return "  Your time is up: " + titled(winner) + " wins; you lose.\n";
      return "  " + whose + " time is up: " + titled(winner) + " wins.\n";
    }
    default:
      break;
  }
  const GameResult banner = shown.Banner != GameOngoing ? shown.Banner
                            : said.Winner == White      ? WhiteWins
                            : said.Winner == Black      ? BlackWins
                                                        : GameOngoing;
  if (banner == GameOngoing) {
    ending = {GameOngoing, "unterminated", "The server ended the game without naming a result"};
    return "  The game is over.\n";
  }
  const std::int64_t winner = banner == WhiteWins ? White : Black;
  const std::int64_t loser = Opponent(winner);
  ending.Result = banner;
  if (follow_ != Follow::Following) {
    ending.Comment = titled(winner) + " wins";
    return "  " + titled(winner) +
           " wins, by checkmate or resignation (the boards could not be followed to tell "
           "which).\n";
  }
  if (resignedSide(shown) == 0) {
    ending.Comment = "Checkmate";
    if (winner == me_) return "  Checkmate: you win!\n";
    if (loser == me_) return "  Checkmate: " + titled(winner) + " wins; you lose.\n";
    return "  Checkmate: " + titled(winner) + " wins.\n";
  }
  ending.Comment = titled(loser) + " resigns";
  if (loser == me_ && resigned_) return "  You resigned: " + titled(winner) + " wins.\n";
  if (winner == me_) return "  Your opponent resigned: you win!\n";
  return "  " + titled(loser) + " resigned: " + titled(winner) + " wins.\n";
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
    for (const std::string& l : block_.Lines) shown += EscapeControls(l) + "\n";
    shown += "\n";
  }
  if (!closed) {
    finish(shown + "Connection lost.\n", {GameOngoing, "abandoned", "The connection was lost"});
  } else if (resigned_ && me_ != 0) {
    finish(shown + "The connection was closed by the server after your resignation.\n",
           {me_ == White ? BlackWins : WhiteWins, "normal", titled(me_) + " resigns"});
  } else {
    // The protocol ends a room by closing it, whoever left: the opponent's
    // resignation without a last board, the opponent quitting or losing the
    // line, and the server stopping all look the same from here.
    finish(shown + "The connection closed: your opponent left, or the server stopped.\n",
           {GameOngoing, "abandoned",
            "The connection closed: the opponent left, or the server stopped"});
  }
}

// From a pipe there is no prompt and nobody to wait for an answer, so a line
// is read only when it can be dealt with: on our turn with no move on its
// way, while the resignation question waits, or when the turn is unknown.
bool LiveSession::pipeLineWanted() const {
  if (confirming_ || me_ == 0) return true;
  if (!sent_.empty()) return false;
  return toMove_ == me_ || (toMove_ == 0 && !lastBoard_.empty());
}

void LiveSession::readConsole() {
  if (editor_) {
    const Keyed k = editor_->ReadKey();
    if (k.End) {
      consoleOpen_ = false;
      finish("Disconnecting...\n", leaving());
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
  if (n > 0) {
    console_.Append(std::string_view(buf, static_cast<std::size_t>(n)));
  } else {
    pipeEnded_ = true;
  }
  takePipeLines();
}

void LiveSession::takePipeLines() {
  while (phase_ == Phase::Playing && consoleOpen_ && pipeLineWanted()) {
    const std::optional<ReadResult> r = console_.Next();
    if (r) {
      if (r->Status == ReadStatus::TooLong) {
        print(LineTooLong());
      } else {
        typed(r->Text);
      }
      continue;
    }
    if (!pipeEnded_) return;
    // A last line without its line feed still counts; then the end of input
    // acts like quit.
    if (const std::string rest = console_.Rest(); !rest.empty()) typed(rest);
    consoleOpen_ = false;
    // A resignation sent is answered by the server's last board and its
    // close: wait for them, so the game ends as a resignation on both sides.
    if (phase_ == Phase::Playing && !resigned_) {
      finish("Disconnecting...\n", leaving());
    }
  }
}

void LiveSession::typed(std::string_view raw) {
  const std::string line(TrimSpace(raw));
  if (!isAscii(line)) {
    // A letter typed on a keyboard of another language (é for e) looks like a
    // move but is none; the server would only refuse it later, out of context.
    print("  Moves and commands are plain ASCII letters and digits: " + EscapeControls(line) +
          " is not a move.\n");
    return;
  }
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
  if (line.empty() || line == "board") {
    // Sent, an empty line would be refused as a move when our turn comes.
    print(lastBoard_.empty() ? std::string("\n") : lastBoard_ + "\n");
    return;
  }
  if (line == "quit" || line == QuitWord) {
    finish("Disconnecting...\n", leaving());
    return;
  }
  if (line == "resign" || line == ResignWord) {
    confirming_ = true;
    // Without a terminal there is no prompt to carry the question.
    if (!editor_) print("Resign the game? (y/n)\n");
    return;
  }
  if (line == "draw" || line == DrawWord) {
    offerDraw();
    return;
  }
  if (line == "help") {
    print(std::string(HelpText));
    return;
  }
  if (line == "moves") {
    const std::string list = record_.MoveList();
    std::string said = list.empty() ? "  No moves yet.\n" : WrapWords(list);
    if (follow_ == Follow::Lost) said += "  (then the boards could no longer be followed)\n";
    print(said);
    return;
  }
  if (line == "undo") {
    print("  A network game cannot take a move back: nothing was sent.\n");
    return;
  }
  if (line.size() > MaxLineBytes) {
    // Sent on, such a line would make the server drop us mid-game.
    print(LineTooLong());
    return;
  }
  typedMove(line);
}

// A move goes out only when it can be played now: on our turn, with no other
// move on its way, and (while the game is followed) legal in the position.
// One typed before its time is not held for later, to be played blind into a
// position its player has not seen: it is given back on the line, where the
// next board finds it, for the player to send or change.
void LiveSession::typedMove(const std::string& line) {
  if (me_ == 0) {
    // Without a colour the turn cannot be known: the server judges.
    send(line);
    if (editor_) editor_->Remember(line);
    return;
  }
  if (toMove_ == 0 && !lastBoard_.empty()) {
    // Boards without a status line (a server of another kind): the turn is
    // unknown, so the server judges.
    send(line);
    if (editor_) editor_->Remember(line);
    return;
  }
  std::string refusal;
  if (toMove_ == 0) {
    refusal = "  No board has come yet: nothing was sent.\n";
  } else if (!sent_.empty()) {
    refusal = "  Your move " + sent_ + " is on its way: nothing more was sent.\n";
  } else if (toMove_ != me_) {
    refusal = "  It is " + titled(toMove_) + "'s move, not yours: nothing was sent.\n";
  }
  if (!refusal.empty()) {
    if (editor_) {
      keep_ = line;
      refusal += "  Your line stays typed; press Enter again when it is your move.\n";
    }
    print(refusal);
    return;
  }
  if (editor_) editor_->Remember(line);
  if (follow_ != Follow::Following) {
    sent_ = EscapeControls(line);
    drawSent_ = false;
    send(line);
    return;
  }
  const Expected<Move> m = ParseSAN(record_.Current(), me_, line);
  if (!m.ok()) {
    print("  " + EscapeControls(m.Err->Message) + ": nothing was sent.\n");
    return;
  }
  sent_ = MoveToAlgebraic(m.Value);
  drawSent_ = false;
  send(sent_);
}

// A draw offer goes out at any time, whoever is to move; the opponent's
// pending offer makes it an acceptance.
void LiveSession::offerDraw() {
  if (noDrawOffers_) {
    print("  This server takes no draw offers: nothing was sent.\n");
    return;
  }
  if (toMove_ == 0) {
    print("  No board has come yet: nothing was sent.\n");
    return;
  }
  send(DrawWord);
  drawSent_ = true;
  if (drawOffered_) {
    drawOffered_ = false;
    print("  You accept the draw offer.\n");
  } else {
    print("  You offer a draw; your opponent may accept it, or decline it by playing on.\n");
  }
}

void LiveSession::finish(std::string_view words, const Ending& ending) {
  std::string last = std::string(words);
  if (pgn_.Fd >= 0 && phase_ == Phase::Playing) last += writeRecord(ending);
  last += "Goodbye!\n";
  if (editor_) {
    editor_->PrintLast(last);
  } else {
    WriteAll(outFd_, last);
  }
  phase_ = Phase::Ended;
}

// Writes the game to the --pgn file: the moves followed (all of them, or
// those up to where the boards could no longer be followed), the result the
// game ended with and how. Returns the line that says where it went.
std::string LiveSession::writeRecord(const Ending& ending) {
  PgnTags tags;
  tags.Event = room_.empty() ? "Network game" : "Network game " + room_;
  tags.Site = options_.Address;
  tags.Date = PgnDate();
  tags.Extra.emplace_back("Termination", ending.Termination);
  std::string comment = ending.Comment;
  GameResult result = ending.Result;
  if (follow_ == Follow::Lost) {
    // The moves stop short of the end: no result can stand after them.
    comment = "The boards could no longer be followed from here" +
              (comment.empty() ? std::string() : "; then: " + comment);
    result = GameOngoing;
  }
  if (const std::optional<Error> err =
          WritePgnFile(pgn_, WritePGN(tags, record_, result, comment))) {
    return "Could not write the game to " + err->Message + "\n";
  }
  return "The game is written to " + options_.PgnFile + ".\n";
}

}  // namespace

std::string_view LiveUsage() {
  return LiveUsageText;
}

Expected<LiveOptions> ParseLiveArgs(const std::vector<std::string_view>& args) {
  LiveOptions options;
  bool haveAddress = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      options.Help = true;
    } else if (a == "--server-board") {
      options.ServerBoard = true;
    } else if (a == "--pgn") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        return {{}, Error{"--pgn needs a file name"}};
      }
      options.PgnFile = std::string(args[++i]);
    } else if (a.starts_with("-") && a.size() > 1) {
      return {{}, Error{"unknown option " + std::string(a)}};
    } else if (haveAddress) {
      return {{}, Error{"one address only: " + std::string(a)}};
    } else {
      options.Address = std::string(a);
      haveAddress = true;
    }
  }
  return {options, std::nullopt};
}

bool RunLiveClient(const LiveOptions& options, int inFd, int outFd) {
  std::signal(SIGPIPE, SIG_IGN);
  // The record's file is opened first: a name that cannot be written is said
  // before a game is joined, not after it is played.
  PgnFile pgn;
  if (!options.PgnFile.empty()) {
    Expected<PgnFile> opened = OpenPgnFile(options.PgnFile);
    if (!opened.ok()) {
      WriteAll(outFd, "Error: " + opened.Err->Message + "\n");
      return false;
    }
    pgn = std::move(opened.Value);
  }
  const Expected<int> sock = DialTcp(options.Address);
  if (!sock.ok()) {
    DiscardPgnFile(pgn);
    WriteAll(outFd, "Error connecting to " + options.Address + ": " + sock.Err->Message + "\n");
    return false;
  }
  LiveSession session(sock.Value, inFd, outFd, options, std::move(pgn));
  WriteAll(outFd, "Connected to " + options.Address + "\n");
  // Hello goes out before anything is read: it crosses the greeting.
  WriteAll(sock.Value, std::string(HelloWord) + "\n", Sink::Socket);
  session.Run();
  return true;
}

void PlayLive(const LiveOptions& options) {
  std::fflush(stdout);
  if (!RunLiveClient(options, STDIN_FILENO, STDOUT_FILENO)) std::exit(1);
}

}  // namespace chess
