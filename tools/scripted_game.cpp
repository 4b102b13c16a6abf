/*
 * Picks moves by hashing the room's ID and the ply, with no stored state, so callers that pass the
 * same ID, position and ply get the same move.
 */
#include "tools/scripted_game.h"

#include <vector>

#include "protocol/protocol.h"

namespace chess::tools {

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

std::string chosenMove(const std::string& roomID, const chess::Game& g, int ply) {
  if (hashOf(roomID) % 4 == 0) {
    // Four plies end this game in mate, so ply must stay within 0 to 3.
    static constexpr std::string_view foolsMate[] = {"f2f3", "e7e5", "g2g4", "d8h4"};
    return std::string(foolsMate[ply]);
  }
  if (ply >= MaxPlies) return std::string(chess::ResignWord);
  // The list must not be empty: callers stop once the game is over.
  const std::vector<chess::Move> legal = g.Board.generateLegalMoves(g.Turn);
  const chess::Move& m =
      legal[splitmix(hashOf(roomID) ^ static_cast<std::uint64_t>(ply)) % legal.size()];
  return chess::MoveToAlgebraic(m);
}

}  // namespace chess::tools
