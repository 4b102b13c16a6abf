// Fuzzes what players type: ParseSAN on arbitrary bytes from many positions,
// the game record that plays what it accepts, and the PGN written at the end.
//
// Input: byte 0 picks a start position, byte 1 the number of random legal plies
// played first (0 to 63, stopping early if the game ends), bytes 2-3 seed their
// choice; the rest is split at line feeds and every piece is read by ParseSAN
// in turn, and played when it is accepted.
//
// The oracle is the legal move list, not a second parser: an accepted text is
// a legal move; the SAN and the coordinates of every legal move read back to
// that move; a refusal is one line of printable ASCII; and the PGN of the game
// has lines under 80 characters and replays, token by token, to the same
// position.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "fuzz/fuzz_check.h"
#include "game/game.h"

namespace {

using chess::GameRecord;
using chess::Move;

constexpr std::string_view startFens[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
    "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
    "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3",
    "8/P5k1/8/8/8/8/5Kp1/8 b - - 0 1",
    "4k3/8/8/8/8/Q7/8/Q1Q1K3 w - - 0 1",
    "4k3/8/8/4B3/8/2n5/1P6/4K3 w - - 0 1",
    "1r6/P2k4/8/8/8/8/8/4K3 w - - 0 1",
    "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1",
    "k7/p7/P1K1B3/8/8/8/8/8 w - - 0 1",
};

bool printableLine(std::string_view s) {
  if (s.empty()) return false;
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

bool contains(const std::vector<Move>& moves, const Move& m) {
  for (const Move& o : moves) {
    if (o == m) return true;
  }
  return false;
}

// Every legal move of the position: its SAN and its coordinates read back to
// it, and no two moves share a SAN.
void checkRoundTrips(const chess::Board& b, std::int64_t side, const std::vector<Move>& legal) {
  std::vector<std::string> sans;
  for (const Move& m : legal) {
    const std::string san = chess::ToSAN(b, side, m);
    for (const std::string& other : sans) FUZZ_CHECK(other != san, "two moves written " + san);
    sans.push_back(san);
    for (const std::string& text : {san, chess::MoveToAlgebraic(m)}) {
      const chess::Expected<Move> back = chess::ParseSAN(b, side, text);
      FUZZ_CHECK(back.ok() && back.Value == m, text + " does not read back to its move" +
                                                   (back.ok() ? "" : ": " + back.Err->Message) +
                                                   " in " + chess::ToFEN(b, side));
    }
  }
}

// The PGN's movetext read back with ParseSAN, token by token, from the start.
void checkPgn(const GameRecord& r) {
  const chess::Outcome o = r.Outcome();
  const std::string pgn = chess::WritePGN(chess::PgnTags{}, r, o.Result, "fuzzed");
  std::size_t from = 0;
  while (from < pgn.size()) {
    const std::size_t end = pgn.find('\n', from);
    FUZZ_CHECK(end != std::string::npos && end - from < 80, "long or unended line in\n" + pgn);
    from = end + 1;
  }
  const std::size_t body = pgn.find("\n\n");
  FUZZ_CHECK(body != std::string::npos, pgn);
  GameRecord replay = chess::NewGameRecord(r.Start);
  std::string_view text(pgn);
  text.remove_prefix(body + 2);
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    const std::string_view token = text.substr(start, i - start);
    if (token.empty() || token.back() == '.' || token.front() == '{' || token.back() == '}' ||
        token == chess::ResultToken(o.Result)) {
      continue;
    }
    const chess::Expected<std::string> played = replay.PlayText(token);
    FUZZ_CHECK(played.ok(), "PGN token " + std::string(token) + " refused in\n" + pgn);
  }
  FUZZ_CHECK(replay.FEN() == r.FEN(), "the PGN replays to " + replay.FEN() + ", not " + r.FEN());
}

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto byteAt = [&](std::size_t i) -> unsigned { return i < size ? data[i] : 0; };
  const std::string_view fen = startFens[byteAt(0) % std::size(startFens)];
  const chess::Expected<chess::FenPosition> start = chess::ParseFEN(fen);
  FUZZ_CHECK(start.ok(), std::string(fen));
  GameRecord r = chess::NewGameRecord(start.Value);

  std::uint64_t seed = byteAt(2) | (byteAt(3) << 8);
  for (unsigned ply = 0; ply < byteAt(1) % 64; ++ply) {
    const std::vector<Move> legal = r.Current().generateLegalMoves(r.Turn());
    if (legal.empty()) break;
    FUZZ_CHECK(r.Play(legal[splitmix(seed) % legal.size()]).ok(), "a legal move refused");
  }

  const std::string_view rest(reinterpret_cast<const char*>(data) + (size < 4 ? size : 4),
                              size < 4 ? 0 : size - 4);
  std::size_t from = 0;
  bool checkedHere = false;
  while (from <= rest.size()) {
    const std::size_t end = std::min(rest.find('\n', from), rest.size());
    const std::string_view line = rest.substr(from, end - from);
    from = end + 1;
    const chess::Board& b = r.Current();
    const std::int64_t side = r.Turn();
    const std::vector<Move> legal = b.generateLegalMoves(side);
    if (!checkedHere) checkRoundTrips(b, side, legal);
    checkedHere = true;
    const chess::Expected<Move> got = chess::ParseSAN(b, side, line);
    if (!got.ok()) {
      FUZZ_CHECK(printableLine(got.Err->Message),
                 "refusal not one printable line: " + got.Err->Message);
      continue;
    }
    FUZZ_CHECK(contains(legal, got.Value),
               "accepted a move that is not legal: " + chess::MoveToAlgebraic(got.Value));
    const std::string san = chess::ToSAN(b, side, got.Value);
    const chess::Expected<std::string> played = r.Play(got.Value);
    FUZZ_CHECK(played.ok() && played.Value == san,
               "the record wrote " + played.Value + " for " + san);
    checkedHere = false;
  }
  checkPgn(r);
  return 0;
}
