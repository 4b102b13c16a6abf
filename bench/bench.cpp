// chess-bench: speed of the rules engine (perft) and of the computer opponent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "ai/suite_positions.h"
#include "board/board.h"

namespace {

chess::FenPosition position(std::string_view fen) {
  chess::Expected<chess::FenPosition> pos = chess::ParseFEN(fen);
  if (!pos.ok()) std::abort();
  return pos.Value;
}

constexpr std::string_view startFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr std::string_view kiwipeteFen =
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1";

// Perft nodes per second, the last ply counted from the legal lists (Bulk) or
// with every leaf position made (Full).
void runPerft(benchmark::State& state, chess::PerftLeaves leaves, std::string_view fen, int depth) {
  const chess::FenPosition pos = position(fen);
  std::int64_t nodes = 0;
  for (auto _ : state) {
    nodes = chess::Perft(pos.board, pos.SideToMove, depth, leaves);
    benchmark::DoNotOptimize(nodes);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["nodes/s"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Perft(benchmark::State& state, std::string_view fen, int depth) {
  runPerft(state, chess::PerftLeaves::Bulk, fen, depth);
}

void BM_PerftFull(benchmark::State& state, std::string_view fen, int depth) {
  runPerft(state, chess::PerftLeaves::Full, fen, depth);
}

BENCHMARK_CAPTURE(BM_Perft, start_d5, startFen, 5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Perft, kiwipete_d4, kiwipeteFen, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PerftFull, start_d5, startFen, 5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PerftFull, kiwipete_d4, kiwipeteFen, 4)->Unit(benchmark::kMillisecond);

// The computer's reply over the whole suite. Each iteration searches every
// position once; the counters give the median and the slowest reply (each
// position's fastest time over the iterations) and the nodes searched per second.
void BM_BestMoveSuite(benchmark::State& state) {
  std::vector<chess::FenPosition> boards;
  for (const auto& p : chess::suite::positions) boards.push_back(position(p.fen));
  std::vector<double> best(boards.size(), 1e9);
  std::int64_t nodes = 0;
  double seconds = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < boards.size(); ++i) {
      const std::int64_t before = chess::SearchNodeCount();
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(chess::GetBestMove(boards[i].board, boards[i].SideToMove));
      const double dt =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best[i] = std::min(best[i], dt);
      nodes += chess::SearchNodeCount() - before;
      seconds += dt;
    }
  }
  std::vector<double> sorted = best;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  state.counters["median_ms"] = median * 1e3;
  state.counters["slowest_ms"] = sorted.back() * 1e3;
  state.counters["nodes/s"] = static_cast<double>(nodes) / seconds;
}
BENCHMARK(BM_BestMoveSuite)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One search per position, for the detail behind the suite's figures.
void BM_BestMove(benchmark::State& state, std::string_view fen) {
  const chess::FenPosition pos = position(fen);
  std::int64_t nodes = 0;
  for (auto _ : state) {
    const std::int64_t before = chess::SearchNodeCount();
    benchmark::DoNotOptimize(chess::GetBestMove(pos.board, pos.SideToMove));
    nodes = chess::SearchNodeCount() - before;
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}

const bool registered = [] {
  for (const auto& p : chess::suite::positions) {
    benchmark::RegisterBenchmark(("BM_BestMove/" + std::string(p.name)).c_str(), BM_BestMove, p.fen)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
