/*
 * Derives a whole chess game from nothing but a room ID and a ply, so that two players agree on
 * every move without exchanging a word about it. The ID is hashed, and the hash picks either a
 * scripted mate or a pseudo-random legal move. The rest checks how a connection ends after a
 * resignation, and serves console output and percentiles.
 */
#include "tools/harness.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "protocol/protocol.h"

namespace chess::tools {

void PrintLine(const std::string& line) {
  const std::string s = line + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

const std::string& Greeting() {
  static const std::string g = std::string(chess::GreetingText) + "\n";
  return g;
}

namespace {

std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

std::uint64_t hashOf(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

}  // namespace

std::optional<std::string> CheckResignedClose(Conn& c, const chess::Game& g) {
  chess::Game over = g;
  over.Over = true;
  // The side to move is the one that resigned, so the other side wins.
  over.Result = g.Turn == chess::White ? chess::BlackWins : chess::WhiteWins;
  std::string rest;
  const bool closed = c.ReadToClose(rest);
  if (closed && (rest.empty() || rest == chess::BoardBlock(over.Render()))) return std::nullopt;
  return "after the resignation got \"" + rest.substr(0, 200) + "\"" +
         (closed ? "" : " and no close");
}

std::string ChosenMove(const std::string& roomID, const chess::Game& g, int ply) {
  if (hashOf(roomID) % 4 == 0) {
    static constexpr std::string_view foolsMate[] = {"f2f3", "e7e5", "g2g4", "d8h4"};
    return std::string(foolsMate[ply]);
  }
  if (ply >= MaxPlies) return std::string(chess::ResignWord);
  const std::vector<chess::Move> legal = g.Board.generateLegalMoves(g.Turn);
  const chess::Move& m =
      legal[splitmix(hashOf(roomID) ^ static_cast<std::uint64_t>(ply)) % legal.size()];
  return chess::MoveToAlgebraic(m);
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Ranks count from 1: ten samples with p 0.95 give ceil(9.5) = 10, the last one. A p of 0 gives
  // rank 0, which the clamp lifts to 1.
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace chess::tools
