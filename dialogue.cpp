// The player's dialogue of `chess play` with options: either colour, any
// position, a level, moves in SAN or coordinates, commands, the draw rules,
// and the game kept as PGN.
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include "ai/ai.h"
#include "base/text.h"
#include "client/editor.h"
#include "game/game.h"
#include "play.h"

namespace chess {

const std::string_view PlayHelp =
    "Usage: chess play [options]\n"
    "  --level N            the computer's level, 1 (weakest) to 10; without it, the\n"
    "                       standard opponent of chess play\n"
    "  --seed N             makes a level's choices repeatable (default: random)\n"
    "  --color white|black  your side (default white); the computer moves first\n"
    "                       when it has White\n"
    "  --fen FEN            start from this position (quote it)\n"
    "  --pgn FILE           write the game to FILE as PGN when it ends or you quit\n"
    "  --help               show this text\n"
    "With any option, moves are typed in standard algebraic notation (e4, Nf3,\n"
    "exd5, O-O, e8=Q) or as coordinates (e2e4), and the commands moves, undo,\n"
    "board, fen, resign, help and quit work. Without options, chess play is the\n"
    "classic dialogue.\n";

namespace {

constexpr std::string_view commandHelp =
    "  Moves: SAN (e4, Nf3, exd5, O-O, e8=Q) or coordinates (e2e4, e7e8q).\n"
    "  Commands:\n"
    "    moves   the moves so far\n"
    "    undo    take back your last move and the computer's reply\n"
    "    board   show the board again\n"
    "    fen     the position as FEN\n"
    "    resign  give up the game\n"
    "    help    this list\n"
    "    quit    leave the game (q for short)\n";

template <class T>
Expected<T> failure(std::string message) {
  return {{}, Error{std::move(message)}};
}

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// What makes a position one the dialogue can play from, beyond what ParseFEN
// reads: one king a side, no pawn on the first or last rank, and the side
// that has just moved not left in check.
std::optional<std::string> unplayable(const FenPosition& pos) {
  int kings[3] = {0, 0, 0};
  for (std::int64_t r = 0; r < 8; ++r) {
    for (std::int64_t c = 0; c < 8; ++c) {
      const Square& sq = pos.board.Grid[r][c];
      if (sq.Piece == King) ++kings[sq.Color == White ? 1 : 2];
      if (sq.Piece == Pawn && (r == 0 || r == 7)) {
        return "bad FEN: a pawn on " + algebraic({r, c}) + ", the first or last rank";
      }
    }
  }
  if (kings[1] != 1) return std::string("bad FEN: White needs exactly one king");
  if (kings[2] != 1) return std::string("bad FEN: Black needs exactly one king");
  if (pos.board.isInCheck(Opponent(pos.SideToMove))) {
    return "bad FEN: " + std::string(pos.SideToMove == White ? "Black" : "White") +
           " is in check with " + (pos.SideToMove == White ? "White" : "Black") + " to move";
  }
  return std::nullopt;
}

}  // namespace

bool HasPlayOptions(const std::vector<std::string_view>& args) {
  for (const std::string_view a : args) {
    if (a.starts_with("--")) return true;
  }
  return false;
}

Expected<PlayOptions> ParsePlayArgs(const std::vector<std::string_view>& args) {
  PlayOptions o;
  o.Start.board = NewBoard();
  bool seeded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> value;
    if (const std::size_t eq = name.find('='); name.starts_with("--") && eq != name.npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "--help" || name == "-h") {
      o.Help = true;
      continue;
    }
    const bool takesValue = name == "--level" || name == "--seed" || name == "--color" ||
                            name == "--fen" || name == "--pgn";
    if (!takesValue) {
      return failure<PlayOptions>("unknown option for play: " + std::string(name) +
                                  " (see chess play --help)");
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return failure<PlayOptions>(std::string(name) + " needs a value (see chess play --help)");
      }
      value = args[++i];
    }
    if (name == "--level") {
      const std::optional<std::uint64_t> n = number(*value);
      if (!n || *n < static_cast<std::uint64_t>(MinLevel) ||
          *n > static_cast<std::uint64_t>(MaxLevel)) {
        return failure<PlayOptions>("--level must be a number from " + std::to_string(MinLevel) +
                                    " to " + std::to_string(MaxLevel) + ", not " +
                                    std::string(*value));
      }
      o.Level = static_cast<int>(*n);
    } else if (name == "--seed") {
      const std::optional<std::uint64_t> n = number(*value);
      if (!n) {
        return failure<PlayOptions>("--seed must be a whole number from 0 to 18446744073709551615");
      }
      o.Seed = *n;
      seeded = true;
    } else if (name == "--color") {
      if (*value == "white") {
        o.Color = White;
      } else if (*value == "black") {
        o.Color = Black;
      } else {
        return failure<PlayOptions>("--color must be white or black, not " + std::string(*value));
      }
    } else if (name == "--fen") {
      Expected<FenPosition> pos = ParseFEN(*value);
      if (!pos.ok()) return failure<PlayOptions>(pos.Err->Message);
      if (const std::optional<std::string> why = unplayable(pos.Value)) {
        return failure<PlayOptions>(*why);
      }
      o.Start = std::move(pos.Value);
    } else if (name == "--pgn") {
      if (value->empty()) return failure<PlayOptions>("--pgn needs a file name");
      o.PgnPath = std::string(*value);
    }
  }
  if (!seeded) o.Seed = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  return {std::move(o), std::nullopt};
}

namespace {

// Lines in and out: the line editor on a terminal, plain lines otherwise.
class Console {
 public:
  Console(std::FILE* in, std::FILE* out) : in_(in), out_(out) {
    if (in == stdin && out == stdout && client::LineEditor::Usable(STDIN_FILENO, STDOUT_FILENO)) {
      editor_.emplace();
    }
  }

  void Write(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

  // The longest line kept: no move or command comes near it, and a line
  // without an end cannot fill the memory.
  static constexpr std::size_t MaxLine = 4096;

  // The next line after `prompt`, without its line feed; nothing once input
  // has ended. A longer line than MaxLine is read to its end and comes back
  // cut to MaxLine + 1 bytes, so that the caller can tell.
  std::optional<std::string> ReadLine(const std::string& prompt) {
    if (editor_) return readEdited(prompt);
    Write(prompt);
    std::string line;
    int ch;
    bool any = false;
    while ((ch = std::fgetc(in_)) != EOF) {
      any = true;
      if (ch == '\n') break;
      if (line.size() <= MaxLine) line += static_cast<char>(ch);
    }
    if (!any) return std::nullopt;
    return line;
  }

 private:
  std::optional<std::string> readEdited(const std::string& prompt) {
    editor_->Start(prompt);
    for (;;) {
      // Control-C leaves as the end of input does: the game is kept.
      if (client::LineEditor::Interrupted()) {
        editor_->Stop();
        Write("\n");  // off the half-typed line
        return std::nullopt;
      }
      pollfd fd{STDIN_FILENO, POLLIN, 0};
      if (client::LineEditor::Wait(&fd, 1) < 0) {
        if (errno != EINTR) return std::nullopt;
        editor_->Resumed();
        continue;
      }
      const client::Keyed k = editor_->ReadKey();
      if (k.Line) {
        if (!TrimSpace(k.Text).empty()) editor_->Remember(k.Text);
        return k.Text;
      }
      if (k.End) return std::nullopt;
    }
  }

  std::FILE* in_;
  std::FILE* out_;
  std::optional<client::LineEditor> editor_;
};

// "White" or "Black".
std::string sideName(std::int64_t color) {
  return color == White ? "White" : "Black";
}

// The player's name for the record: the login name, when there is one.
std::string playerName() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) {
    return pw->pw_name;
  }
  return "?";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// One game: the record, who plays what, and how it ended.
class Dialogue {
 public:
  Dialogue(const PlayOptions& options, Console& console)
      : options_(options), console_(console), record_(NewGameRecord(options.Start)) {}

  // Plays until the game ends, the person resigns or quits, or input ends.
  void Run() {
    banner();
    console_.Write(render());
    while (!finished_) {
      if (const Outcome o = record_.Outcome(); o.Reason != Termination::None) {
        ended(o);
        break;
      }
      if (record_.Turn() != options_.Color) {
        computerMoves();
        continue;
      }
      const std::optional<std::string> line = console_.ReadLine(sideName(options_.Color) + "> ");
      if (!line) {
        quit();
        break;
      }
      typed(*line);
    }
  }

  // The PGN of the game as it stands.
  std::string Pgn() const {
    PgnTags tags;
    tags.Event = "Game against the computer";
    tags.Site = "chess play";
    tags.Date = PgnDate();
    const std::string computer =
        options_.Level ? "chess level " + std::to_string(*options_.Level) : std::string("chess");
    tags.White = options_.Color == White ? playerName() : computer;
    tags.Black = options_.Color == White ? computer : playerName();
    tags.Extra = {{"Termination", termination_}};
    return WritePGN(tags, record_, result_, comment_);
  }

 private:
  void banner() {
    std::string who = "the computer";
    if (options_.Level) {
      who = "level " + std::to_string(*options_.Level) + " (seed " + std::to_string(options_.Seed) +
            ")";
    }
    console_.Write("=== CHESS VS COMPUTER ===\n");
    console_.Write("You play " + colorName(options_.Color) + " against " + who +
                   ". Enter moves like e4, Nf3, O-O or e2e4.\n");
    console_.Write("Type 'help' for the commands, 'quit' to exit.\n");
    console_.Write("\n");
  }

  // The board from the person's side, then the status line, or the banner of
  // how the game ended.
  std::string render() const {
    std::string out = DisplayFromSide(record_.Current(), options_.Color, record_.Turn());
    const Outcome o = record_.Outcome();
    switch (o.Reason) {
      case Termination::Checkmate:
        return out + "\n  === CHECKMATE! " + colorName(Opponent(record_.Turn())) + " WINS! ===\n";
      case Termination::Stalemate:
        return out + "\n  === STALEMATE! DRAW ===\n";
      case Termination::ThreefoldRepetition:
        return out + "\n  === DRAW BY THREEFOLD REPETITION ===\n";
      case Termination::FiftyMoveRule:
        return out + "\n  === DRAW BY THE FIFTY-MOVE RULE ===\n";
      case Termination::InsufficientMaterial:
        return out + "\n  === DRAW BY INSUFFICIENT MATERIAL ===\n";
      case Termination::None:
        break;
    }
    return out + "\n  Move " + std::to_string(record_.FullMoveNumber()) + " | " +
           colorName(record_.Turn()) + " to move\n";
  }

  void computerMoves() {
    const std::int64_t side = record_.Turn();
    console_.Write("  " + sideName(side) + " thinking... ");
    Expected<Move> move;
    if (options_.Level) {
      move = LevelMove(record_.Start, record_.Moves, *options_.Level, options_.Seed);
    } else {
      const Expected<std::string> text = GetBestMove(record_.Current(), side);
      move = text.ok() ? record_.Current().ParseMove(text.Value) : Expected<Move>{{}, text.Err};
    }
    const Expected<std::string> san =
        move.ok() ? record_.Play(move.Value) : Expected<std::string>{{}, move.Err};
    if (!san.ok()) {
      // Cannot happen while the rules engine and the search agree: the
      // computer is asked only when it has a legal move.
      console_.Write("AI error: " + san.Err->Message + "\n");
      termination_ = "unterminated";
      comment_ = "The computer could not move";
      finished_ = true;
      return;
    }
    console_.Write(sideName(side) + " plays " + san.Value + "\n");
    console_.Write(render());
  }

  void typed(const std::string& line) {
    if (line.size() > Console::MaxLine) {
      console_.Write("  Error: line too long (at most " + std::to_string(Console::MaxLine) +
                     " bytes)\n\n");
      return;
    }
    const std::string word(FirstWord(line));
    const std::string command = lower(word);
    if (command == "quit" || command == "q" || command == "exit") {
      quit();
    } else if (command == "help" || command == "?") {
      console_.Write(std::string(commandHelp) + "\n");
    } else if (command == "moves") {
      const std::string list = record_.MoveList();
      console_.Write(list.empty() ? "  No moves yet.\n\n" : WrapWords(list) + "\n");
    } else if (command == "board") {
      console_.Write(render());
    } else if (command == "fen") {
      console_.Write("  " + record_.FEN() + "\n\n");
    } else if (command == "undo") {
      undo();
    } else if (command == "resign") {
      resign();
    } else if (const std::string whole(TrimSpace(line)); whole != word) {
      // One move may take two words ("exd6 e.p."); of anything else only the
      // first would be played: say so rather than drop the rest.
      if (record_.PlayText(whole).ok()) {
        console_.Write(render());
      } else {
        console_.Write("  Error: type one move alone (e4, Nf3, O-O): " + whole +
                       " was not played\n\n");
      }
    } else {
      move(word);
    }
  }

  void move(const std::string& word) {
    const Expected<std::string> san = record_.PlayText(word);
    if (san.ok()) {
      console_.Write(render());
      return;
    }
    std::string message = san.Err->Message;
    // A word of letters alone may have been meant as a command rather than a
    // move: say what both look like.
    const bool letters = std::all_of(word.begin(), word.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    });
    if (message.starts_with("not a move: ") && letters) {
      message = "not a move or a command: " + word +
                " (moves look like e4, Nf3, O-O or e2e4; 'help' lists the commands)";
    }
    console_.Write("  Error: " + message + "\n\n");
  }

  // Takes back the person's last move and the computer's reply to it: the two
  // last plies, when the person is to move and has moved before.
  void undo() {
    if (record_.Moves.size() < 2) {
      console_.Write("  Nothing to take back.\n\n");
      return;
    }
    const std::string reply = record_.Sans.back();
    record_.Undo();
    const std::string mine = record_.Sans.back();
    record_.Undo();
    console_.Write("  Took back " + mine + " and " + reply + ".\n");
    console_.Write(render());
  }

  void resign() {
    const std::int64_t winner = Opponent(options_.Color);
    result_ = winner == White ? WhiteWins : BlackWins;
    termination_ = "normal";
    comment_ = sideName(options_.Color) + " resigns";
    console_.Write("\n  === " + colorName(options_.Color) + " RESIGNS! " + colorName(winner) +
                   " WINS! ===\n");
    console_.Write("  *** COMPUTER WINS! ***\n");
    finished_ = true;
  }

  void quit() {
    termination_ = "unterminated";
    comment_ = "Left unfinished";
    console_.Write("Goodbye!\n");
    finished_ = true;
  }

  void ended(const Outcome& o) {
    result_ = o.Result;
    termination_ = "normal";
    const std::string loser = sideName(record_.Turn());
    comment_ = o.Reason == Termination::Checkmate
                   ? loser + " is checkmated"
                   : "Draw by " + std::string(TerminationText(o.Reason));
    if (o.Result == Draw) {
      console_.Write("  *** DRAW! ***\n");
    } else if ((o.Result == WhiteWins) == (options_.Color == White)) {
      console_.Write("  *** YOU WIN! ***\n");
    } else {
      console_.Write("  *** COMPUTER WINS! ***\n");
    }
    finished_ = true;
  }

  const PlayOptions& options_;
  Console& console_;
  GameRecord record_;
  bool finished_ = false;
  GameResult result_ = GameOngoing;
  std::string termination_ = "unterminated";
  std::string comment_;
};

}  // namespace

std::optional<Error> PlayWithOptions(const PlayOptions& options, std::FILE* in, std::FILE* out) {
  // The record's file is opened first, so that a name that cannot be written
  // stops the game before it starts rather than losing it at the end.
  PgnFile pgn;
  if (!options.PgnPath.empty()) {
    Expected<PgnFile> opened = OpenPgnFile(options.PgnPath);
    if (!opened.ok()) return opened.Err;
    pgn = std::move(opened.Value);
  }
  Console console(in, out);
  Dialogue dialogue(options, console);
  dialogue.Run();
  if (pgn.Fd >= 0) {
    if (const std::optional<Error> err = WritePgnFile(pgn, dialogue.Pgn())) {
      console.Write("  Could not write the game to " + err->Message + "\n");
    } else {
      console.Write("  Game saved to " + options.PgnPath + "\n");
    }
  }
  return std::nullopt;
}

}  // namespace chess
