// Fuzzes move text: ParseMove and MakeMove of Game on arbitrary bytes, from many
// positions.
//
// Input: byte 0 picks a start position, byte 1 the number of random legal plies
// played first (0 to 63, stopping early if the game ends), bytes 2-3 seed their
// choice; the rest is split at line feeds and every piece is fed to MakeMove in
// turn.
//
// The oracle is the legal move list, not a second parser: a line is played if
// and only if it is the text of a legal move (its promotion letter in either
// case), and then exactly that move; every refusal must be one of the messages
// of move text and the game whose stated cause holds for the input, and must
// leave the whole game as it was.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

std::string describe(const Move& m) {
  return "(" + std::to_string(m.From.Row) + "," + std::to_string(m.From.Col) + ")->(" +
         std::to_string(m.To.Row) + "," + std::to_string(m.To.Col) + ") promo " +
         std::to_string(m.Promotion);
}

bool isFile(char c) {
  return c >= 'a' && c <= 'h';
}
bool isRank(char c) {
  return c >= '1' && c <= '8';
}

// The texts a player may type for the legal moves of the side to move: each
// move as the move writer spells it, and with its promotion letter in capitals
// too. This list, not a second parser, is the oracle for what is accepted.
std::vector<std::pair<std::string, Move>> legalTexts(const Game& g) {
  std::vector<std::pair<std::string, Move>> texts;
  for (const Move& m : g.Board.generateLegalMoves(g.Turn)) {
    std::string text = chess::MoveToAlgebraic(m);
    texts.emplace_back(text, m);
    if (text.size() == 5) {
      text[4] = static_cast<char>(text[4] - 'a' + 'A');
      texts.emplace_back(text, m);
    }
  }
  return texts;
}

// A refusal must be one of the messages of move text and the game, and what
// it says must hold of the input and the position: each message is checked
// against the fact it states, not worked out again.
void checkRefusal(const Game& g, std::string_view in, const std::string& message) {
  const std::string what = "input " + quoted(in) + " refused with " + quoted(message);
  const bool shape = in.size() == 4 || in.size() == 5;
  if (message.starts_with("invalid move format: ")) {
    FUZZ_CHECK(!shape && message == "invalid move format: " + std::string(in) + " (use e.g. e2e4)",
               what);
    return;
  }
  FUZZ_CHECK(shape, what + ": only the format error fits its length");
  if (message == "invalid columns") {
    FUZZ_CHECK(!isFile(in[0]) || !isFile(in[2]), what);
  } else if (message == "invalid rows") {
    FUZZ_CHECK(isFile(in[0]) && isFile(in[2]) && (!isRank(in[1]) || !isRank(in[3])), what);
  } else if (message.starts_with("invalid promotion piece: ")) {
    FUZZ_CHECK(in.size() == 5 && std::string_view("qrbnQRBN").find(in[4]) == std::string_view::npos,
               what);
    FUZZ_CHECK(
        message == "invalid promotion piece: " + characterOf(static_cast<unsigned char>(in[4])),
        what + ": the letter is shown as the character of its byte");
  } else if (message.starts_with("no ")) {
    FUZZ_CHECK(isFile(in[0]) && isRank(in[1]), what);
    const chess::Square& origin = g.Board.Grid['8' - in[1]][in[0] - 'a'];
    FUZZ_CHECK(origin.Piece == chess::Empty || origin.Color != g.Turn,
               what + ": the piece is there");
    FUZZ_CHECK(message == "no " + std::string(g.Turn == chess::White ? "WHITE" : "BLACK") +
                              " piece on " + std::string(in.substr(0, 2)),
               what);
  } else {
    FUZZ_CHECK(message == "illegal move: " + std::string(in), what + ": not a message of moves");
  }
  // Every earlier rule holds for an input refused by a later one.
  if (message != "invalid columns") FUZZ_CHECK(isFile(in[0]) && isFile(in[2]), what);
  if (message != "invalid columns" && message != "invalid rows") {
    FUZZ_CHECK(isRank(in[1]) && isRank(in[3]), what);
  }
}

// Plays `in` on `g` through MakeMove and checks the answer and the game after
// it. Returns whether the move was played.
bool checkedMakeMove(Game& g, std::string_view in) {
  const State before = stateOf(g);
  // The history is shared between a board and its copies, so keep its entries.
  const Game old = g;
  const chess::History oldHistory = g.Board.MoveHistory ? *g.Board.MoveHistory : chess::History{};

  // 1. The move the text names, if it names a legal one.
  std::optional<Move> move;
  if (!g.Over) {
    for (const auto& [text, m] : legalTexts(g)) {
      if (text == in) move = m;
    }
  }

  // 2. The answer: a refusal leaves the whole game as it was.
  const chess::Expected<std::string> got = g.MakeMove(in);
  if (!move) {
    FUZZ_CHECK(!got.ok(), "input " + quoted(in) + " played, but it names no legal move" +
                              "\nbefore:\n" + render(before));
    if (old.Over) {
      FUZZ_CHECK(got.Err->Message == "game is over",
                 "input " + quoted(in) + " after the end: " + quoted(got.Err->Message));
    } else {
      checkRefusal(old, in, got.Err->Message);
    }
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
  const chess::Expected<Move> parsed = old.Board.ParseMove(in);
  FUZZ_CHECK(parsed.ok() && parsed.Value == *move,
             "ParseMove of " + quoted(in) + " is not the move it names, " + describe(*move));

  // 3. The game after an accepted move: the move applied, the text recorded as
  // typed, the turn passed, and the end detected for the side now to move.
  Game want = old;
  want.Board.MoveHistory = std::make_shared<chess::History>(oldHistory);
  want.Board.MoveHistory->emplace_back(in);
  want.Board.applyMove(*move);
  want.Turn = chess::Opponent(old.Turn);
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
