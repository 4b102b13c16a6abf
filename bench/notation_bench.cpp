// chess-bench: the cost of the notation a front end pays per move: writing and
// reading SAN, and writing a whole game as PGN.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/board.h"
#include "game/game.h"

namespace {

constexpr std::string_view kiwipete =
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1";

chess::FenPosition position(std::string_view fen) {
  chess::Expected<chess::FenPosition> pos = chess::ParseFEN(fen);
  if (!pos.ok()) std::abort();
  return pos.Value;
}

// ToSAN of every legal move of Kiwipete (48 moves, captures, castling and
// rivals for the same squares among them); the rate is in moves.
void BM_ToSAN(benchmark::State& state) {
  const chess::FenPosition pos = position(kiwipete);
  const std::vector<chess::Move> legal = pos.board.generateLegalMoves(pos.SideToMove);
  for (auto _ : state) {
    for (const chess::Move& m : legal) {
      benchmark::DoNotOptimize(chess::ToSAN(pos.board, pos.SideToMove, m));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(legal.size()));
}
BENCHMARK(BM_ToSAN)->Unit(benchmark::kMicrosecond);

// ParseSAN of the SAN of every legal move of Kiwipete.
void BM_ParseSAN(benchmark::State& state) {
  const chess::FenPosition pos = position(kiwipete);
  std::vector<std::string> sans;
  for (const chess::Move& m : pos.board.generateLegalMoves(pos.SideToMove)) {
    sans.push_back(chess::ToSAN(pos.board, pos.SideToMove, m));
  }
  for (auto _ : state) {
    for (const std::string& s : sans) {
      benchmark::DoNotOptimize(chess::ParseSAN(pos.board, pos.SideToMove, s));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sans.size()));
}
BENCHMARK(BM_ParseSAN)->Unit(benchmark::kMicrosecond);

// WritePGN of a game of 200 plies (pseudo-random legal moves from the start,
// the same every run); the rate is in plies.
void BM_WritePGN(benchmark::State& state) {
  chess::GameRecord r = chess::NewGameRecord();
  std::uint64_t x = 7;
  while (r.Moves.size() < 200 && r.Outcome().Reason == chess::Termination::None) {
    const std::vector<chess::Move> legal = r.Current().generateLegalMoves(r.Turn());
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    r.Play(legal[(x >> 33) % legal.size()]);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(chess::WritePGN(chess::PgnTags{}, r, chess::GameOngoing));
  }
  state.counters["plies"] = static_cast<double>(r.Moves.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(r.Moves.size()));
}
BENCHMARK(BM_WritePGN)->Unit(benchmark::kMicrosecond);

}  // namespace
