// The local game against the computer: the person plays White at the console.
#include "play.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai.h"
#include "base/text.h"
#include "game/game.h"

namespace chess {

namespace {

void write(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// Reads one line and returns its first word (empty when the line has none): the
// words are split by the white space the whole program trims, Unicode's too, so
// "quit" between an ideographic and a no-break space is the quit word here as it
// is at the server's console. The rest of the line is discarded. Returns nothing
// once input has ended.
std::optional<std::string> readWord(std::FILE* in) {
  std::string line;
  int ch;
  bool any = false;
  while ((ch = std::fgetc(in)) != EOF) {
    any = true;
    if (ch == '\n') break;
    line += static_cast<char>(ch);
  }
  if (!any) return std::nullopt;
  return std::string(FirstWord(line));
}

}  // namespace

void PlayVsComputer() {
  PlayVsComputer(NewGame(), stdin, stdout);
}

void PlayVsComputer(Game game, std::FILE* in, std::FILE* out) {
  write(out,
        "=== CHESS VS COMPUTER ===\n"
        "You play WHITE. Enter moves like: e2e4, g1f3, e7e8q\n"
        "Type 'quit' to exit.\n"
        "\n");
  write(out, game.Render());

  while (!game.Over) {
    write(out, "White> ");
    // End of input ends the game as the quit word does: there is nobody left to
    // answer the prompt.
    const std::optional<std::string> input = readWord(in);
    if (!input || *input == "quit" || *input == "q") {
      write(out, "Goodbye!\n");
      return;
    }
    if (Expected<std::string> played = game.MakeMove(*input); !played.ok()) {
      write(out, "  Error: " + played.Err->Message + "\n\n");
      continue;
    }
    write(out, game.Render());
    if (game.Over) break;

    write(out, "  Black thinking... ");
    const Expected<std::string> aiMove = GetBestMove(game.Board, Black);
    if (!aiMove.ok()) {
      write(out, "AI error: " + aiMove.Err->Message + "\n");
      break;
    }
    write(out, "Black plays " + aiMove.Value + "\n");
    if (Expected<std::string> played = game.MakeMove(aiMove.Value); !played.ok()) {
      write(out, "  Error: " + played.Err->Message + "\n");
      continue;
    }
    write(out, game.Render());
  }

  if (game.Result == WhiteWins) write(out, "  *** YOU WIN! ***\n");
  if (game.Result == BlackWins) write(out, "  *** COMPUTER WINS! ***\n");
  if (game.Result == Draw) write(out, "  *** DRAW! ***\n");
}

}  // namespace chess
