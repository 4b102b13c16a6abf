// Fuzzes move text: ParseMove and MakeMove of Game on arbitrary bytes, from many
// positions.
//
// Input: byte 0 picks a start position, byte 1 the number of random legal plies
// played first (0 to 63, stopping early if the game ends), bytes 2-3 seed their
// choice; the rest is split at line feeds and every piece is fed to MakeMove in
// turn.
//
// Every answer is compared with one worked out independently from the rules of
// move text (length, columns, rows, promotion letter, then the game's own three
// refusals): a success must play exactly the legal move named, a failure must
// carry exactly the expected message and leave the whole game as it was.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "fuzz/fuzz_check.h"
#include "game/game.h"

namespace {

using chess::Game;
using chess::Move;

// Start positions: the opening, the usual perft positions (castling, en
// passant, promotions, pins), and positions in check, mated and stalemated.
constexpr std::string_view startFens[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
    "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
    "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3",
    "rnbqkbnr/pppp1ppp/8/8/3Pp3/8/PPP1PPPP/RNBQKBNR b KQkq d3 0 2",
    "8/P5k1/8/8/8/8/5Kp1/8 w - - 0 1",
    "8/P5k1/8/8/8/8/5Kp1/8 b - - 0 1",
    "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3",
    "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1",
    "rnbqkbnr/ppp2ppp/8/1B1pp3/4P3/8/PPPP1PPP/RNBQK1NR b KQkq - 1 3",
    "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1",
    "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1",
    "r3k2r/8/8/8/2b5/8/8/R3K2R w KQkq - 0 1",
    "6k1/5ppp/8/8/8/8/8/R3K3 w Q - 0 1",
};

std::string quoted(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      out += ch;
    } else {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out + "\"";
}

// Every field of a game that MakeMove may touch. Compared as a value; rendered
// as text only to show a failure.
struct State {
  chess::Grid Grid;
  chess::CastlingRights Castling;
  std::optional<chess::Position> EnPassant;
  std::size_t HistorySize = 0;
  std::string LastMove;
  std::int64_t Turn = 0;
  bool Over = false;
  chess::GameResult Result = 0;
  std::int64_t MoveNum = 0;

  friend bool operator==(const State&, const State&) = default;
};

State stateOf(const Game& g) {
  State s;
  s.Grid = g.Board.Grid;
  s.Castling = g.Board.Castling;
  s.EnPassant = g.Board.EnPassantTarget;
  if (g.Board.MoveHistory && !g.Board.MoveHistory->empty()) {
    s.HistorySize = g.Board.MoveHistory->size();
    s.LastMove = g.Board.MoveHistory->back();
  }
  s.Turn = g.Turn;
  s.Over = g.Over;
  s.Result = g.Result;
  s.MoveNum = g.MoveNum;
  return s;
}

std::string render(const State& st) {
  std::string s;
  for (std::size_t r = 0; r < 8; ++r) {
    for (std::size_t c = 0; c < 8; ++c) {
      const chess::Square& sq = st.Grid[r][c];
      s += std::to_string(sq.Piece) + ":" + std::to_string(sq.Color) + " ";
    }
    s += "\n";
  }
  const chess::CastlingRights& c = st.Castling;
  s += std::string("castling ") + (c.WhiteKingSide ? "K" : "") + (c.WhiteQueenSide ? "Q" : "") +
       (c.BlackKingSide ? "k" : "") + (c.BlackQueenSide ? "q" : "") + "\n";
  s += "ep " + (st.EnPassant ? chess::algebraic(*st.EnPassant) : "-") + "\n";
  s += "history " + std::to_string(st.HistorySize) + " last " + quoted(st.LastMove);
  s += "\nturn " + std::to_string(st.Turn) + " over " + std::to_string(st.Over) + " result " +
       std::to_string(st.Result) + " move " + std::to_string(st.MoveNum) + "\n";
  return s;
}

// The character a message shows for one byte: ASCII as itself, higher bytes as
// the UTF-8 form of the code point of the same number.
std::string characterOf(unsigned char b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  return {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
}

struct ParseOutcome {
  std::optional<Move> move;
  std::string error;
};

// How move text must parse, from its bytes alone.
ParseOutcome expectedParse(std::string_view in) {
  if (in.size() != 4 && in.size() != 5) {
    return {std::nullopt, "invalid move format: " + std::string(in) + " (use e.g. e2e4)"};
  }
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  const auto file = [](unsigned char x) { return x >= 'a' && x <= 'h'; };
  const auto rank = [](unsigned char x) { return x >= '1' && x <= '8'; };
  if (!file(b(0)) || !file(b(2))) return {std::nullopt, "invalid columns"};
  if (!rank(b(1)) || !rank(b(3))) return {std::nullopt, "invalid rows"};
  std::int64_t promotion = 0;
  if (in.size() == 5) {
    switch (b(4)) {
      case 'q':
      case 'Q':
        promotion = chess::Queen;
        break;
      case 'r':
      case 'R':
        promotion = chess::Rook;
        break;
      case 'b':
      case 'B':
        promotion = chess::Bishop;
        break;
      case 'n':
      case 'N':
        promotion = chess::Knight;
        break;
      default:
        return {std::nullopt, "invalid promotion piece: " + characterOf(b(4))};
    }
  }
  const Move m{{'8' - b(1), b(0) - 'a'}, {'8' - b(3), b(2) - 'a'}, promotion};
  return {m, ""};
}

std::string describe(const Move& m) {
  return "(" + std::to_string(m.From.Row) + "," + std::to_string(m.From.Col) + ")->(" +
         std::to_string(m.To.Row) + "," + std::to_string(m.To.Col) + ") promo " +
         std::to_string(m.Promotion);
}

void checkParse(const Game& g, std::string_view in) {
  const ParseOutcome want = expectedParse(in);
  const chess::Expected<Move> got = g.Board.ParseMove(in);
  if (want.move) {
    FUZZ_CHECK(got.ok(), "input " + quoted(in) + " refused: " + got.Err->Message);
    FUZZ_CHECK(got.Value == *want.move, "input " + quoted(in) + " gave " + describe(got.Value) +
                                            ", want " + describe(*want.move));
  } else {
    FUZZ_CHECK(!got.ok(), "input " + quoted(in) + " accepted as " + describe(got.Value));
    FUZZ_CHECK(got.Err->Message == want.error, "input " + quoted(in) + " message " +
                                                   quoted(got.Err->Message) + ", want " +
                                                   quoted(want.error));
  }
}

// Plays `in` on `g` through MakeMove and checks the answer and the game after
// it. Returns whether the move was played.
bool checkedMakeMove(Game& g, std::string_view in) {
  checkParse(g, in);
  const State before = stateOf(g);
  // The history is shared between a board and its copies, so keep its entries.
  const Game old = g;
  const chess::History oldHistory = g.Board.MoveHistory ? *g.Board.MoveHistory : chess::History{};

  // 1. What the answer must be.
  std::optional<std::string> wantError;
  std::optional<Move> move;
  if (g.Over) {
    wantError = "game is over";
  } else if (ParseOutcome p = expectedParse(in); !p.move) {
    wantError = p.error;
  } else {
    move = p.move;
    const chess::Square& origin = g.Board.Grid[move->From.Row][move->From.Col];
    if (origin.Piece == chess::Empty || origin.Color != g.Turn) {
      wantError = std::string("no ") + (g.Turn == chess::White ? "WHITE" : "BLACK") + " piece on " +
                  std::string(in.substr(0, 2));
    } else {
      bool legal = false;
      for (const Move& m : g.Board.generateLegalMoves(g.Turn)) legal = legal || m == *move;
      if (!legal) wantError = "illegal move: " + std::string(in);
    }
  }

  // 2. The answer.
  const chess::Expected<std::string> got = g.MakeMove(in);
  if (wantError) {
    FUZZ_CHECK(!got.ok(), "input " + quoted(in) + " played, want " + quoted(*wantError) +
                              "\nbefore:\n" + render(before));
    FUZZ_CHECK(got.Err->Message == *wantError, "input " + quoted(in) + " message " +
                                                   quoted(got.Err->Message) + ", want " +
                                                   quoted(*wantError));
    FUZZ_CHECK(got.Value.empty(), "failed MakeMove returned " + quoted(got.Value));
    const State after = stateOf(g);
    FUZZ_CHECK(after == before, "failed MakeMove of " + quoted(in) +
                                    " changed the game\nbefore:\n" + render(before) + "after:\n" +
                                    render(after));
    return false;
  }
  FUZZ_CHECK(got.ok(), "input " + quoted(in) + " refused: " + got.Err->Message + "\nbefore:\n" +
                           render(before));
  FUZZ_CHECK(got.Value == in, "MakeMove returned " + quoted(got.Value) + " for " + quoted(in));

  // 3. The game after an accepted move: the move applied, the text recorded as
  // typed, the turn passed, and the end detected for the side now to move.
  Game want = old;
  want.Board.MoveHistory = std::make_shared<chess::History>(oldHistory);
  want.Board.MoveHistory->emplace_back(in);
  want.Board.applyMove(*move);
  want.Turn = old.Turn == chess::White ? chess::Black : chess::White;
  if (old.Turn == chess::White) ++want.MoveNum;
  if (want.Board.generateLegalMoves(want.Turn).empty()) {
    want.Over = true;
    want.Result = want.Board.isInCheck(want.Turn)
                      ? (want.Turn == chess::White ? chess::BlackWins : chess::WhiteWins)
                      : chess::Draw;
  }
  const State after = stateOf(g);
  const State expected = stateOf(want);
  FUZZ_CHECK(after == expected,
             "after " + quoted(in) + "\ngot:\n" + render(after) + "want:\n" + render(expected));
  return true;
}

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

Game startGame(std::size_t index) {
  const std::string_view fen = startFens[index % std::size(startFens)];
  chess::Expected<chess::FenPosition> pos = chess::ParseFEN(fen);
  FUZZ_CHECK(pos.ok(), std::string(fen) + ": " + pos.Err->Message);
  Game g;
  g.Board = std::move(pos.Value.board);
  g.Turn = pos.Value.SideToMove;
  // A start position may already be over; the game then refuses every move.
  if (g.Board.generateLegalMoves(g.Turn).empty()) {
    g.Over = true;
    g.Result = g.Board.isInCheck(g.Turn)
                   ? (g.Turn == chess::White ? chess::BlackWins : chess::WhiteWins)
                   : chess::Draw;
  }
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto byteAt = [&](std::size_t i) -> unsigned { return i < size ? data[i] : 0; };
  Game g = startGame(byteAt(0));

  std::uint64_t seed = byteAt(2) | (byteAt(3) << 8);
  for (unsigned ply = 0; ply < byteAt(1) % 64 && !g.Over; ++ply) {
    const std::vector<Move> legal = g.Board.generateLegalMoves(g.Turn);
    std::string text = chess::MoveToAlgebraic(legal[splitmix(seed) % legal.size()]);
    // Promotion letters are accepted in either case and recorded as typed.
    if (text.size() == 5 && splitmix(seed) % 2 == 0) text[4] = static_cast<char>(text[4] - 32);
    // Only the fuzzed lines get the full check: the random plies are there to
    // reach positions, and checking them too would slow every run down tenfold.
    const chess::Expected<std::string> played = g.MakeMove(text);
    FUZZ_CHECK(played.ok(), "legal move " + text + " refused: " + played.Err->Message);
  }

  const std::string_view rest(reinterpret_cast<const char*>(data) + (size < 4 ? size : 4),
                              size < 4 ? 0 : size - 4);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = rest.find('\n', start);
    checkedMakeMove(g, rest.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return 0;
}
