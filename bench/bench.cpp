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

constexpr std::string_view endgameFen = "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1";

// The levels' own move generator on the same positions (bulk counting, as
// stockfish's `go perft` does).
void BM_FastPerft(benchmark::State& state, std::string_view fen, int depth) {
  const chess::FenPosition pos = position(fen);
  std::uint64_t nodes = 0;
  for (auto _ : state) {
    nodes = chess::FastPerft(pos, depth);
    benchmark::DoNotOptimize(nodes);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["nodes/s"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK_CAPTURE(BM_FastPerft, start_d5, startFen, 5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FastPerft, kiwipete_d4, kiwipeteFen, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FastPerft, endgame_d6, endgameFen, 6)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Perft, start_d5, startFen, 5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Perft, endgame_d6, endgameFen, 6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Perft, kiwipete_d4, kiwipeteFen, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PerftFull, start_d5, startFen, 5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PerftFull, kiwipete_d4, kiwipeteFen, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PerftFull, endgame_d6, endgameFen, 6)->Unit(benchmark::kMillisecond);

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

// The suite's middlegames (the openings and endings left out).
std::vector<chess::FenPosition> middlegames() {
  std::vector<chess::FenPosition> out;
  for (const auto& p : chess::suite::positions) {
    const std::string_view n = p.name;
    if (n == "kiwipete-w" || n == "kiwipete-b" || n == "promotions" || n == "forks" ||
        n == "symmetric-w" || n == "symmetric-b" || n == "knight-sac" || n == "open-king" ||
        n == "rook-lift" || n == "sicilian-pin") {
      out.push_back(position(p.fen));
    }
  }
  return out;
}

// Medians over the middlegames of one search each: its time, and the nodes
// per second and depth it reached.
struct SearchFigures {
  double medianMs = 0, slowestMs = 0, nps = 0, depth = 0;
};

SearchFigures searchFigures(const chess::SearchLimits& limits, int threads = 1) {
  std::vector<double> ms;
  double nodes = 0, seconds = 0, depth = 0;
  chess::Engine engine(16);
  engine.SetThreads(threads);
  for (const chess::FenPosition& pos : middlegames()) {
    engine.Clear();
    chess::SearchInfo last;
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(
        engine.Go(pos, {}, limits, nullptr, [&](const chess::SearchInfo& i) { last = i; }));
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ms.push_back(dt * 1e3);
    nodes += static_cast<double>(last.Nodes);
    seconds += dt;
    depth += last.Depth;
  }
  std::sort(ms.begin(), ms.end());
  SearchFigures f;
  f.medianMs = (ms[ms.size() / 2] + ms[(ms.size() - 1) / 2]) / 2;
  f.slowestMs = ms.back();
  f.nps = nodes / seconds;
  f.depth = depth / static_cast<double>(ms.size());
  return f;
}

void report(benchmark::State& state, const SearchFigures& f) {
  state.counters["median_ms"] = f.medianMs;
  state.counters["slowest_ms"] = f.slowestMs;
  state.counters["nodes/s"] = f.nps;
  state.counters["depth"] = f.depth;
}

// Each level's move on the middlegames, with the table cleared before each.
void BM_Level(benchmark::State& state) {
  chess::SearchLimits limits;
  limits.Level = static_cast<int>(state.range(0));
  limits.Seed = 1;
  SearchFigures f;
  for (auto _ : state) f = searchFigures(limits);
  report(state, f);
}
BENCHMARK(BM_Level)
    ->DenseRange(chess::MinLevel, chess::MaxLevel)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Full strength to a fixed depth: the time to reach it.
void BM_TimeToDepth(benchmark::State& state) {
  chess::SearchLimits limits;
  limits.Depth = static_cast<int>(state.range(0));
  SearchFigures f;
  for (auto _ : state) f = searchFigures(limits);
  report(state, f);
}
BENCHMARK(BM_TimeToDepth)
    ->Arg(6)
    ->Arg(8)
    ->Arg(10)
    ->Arg(12)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The same with helper threads: depth 12 and 14 with 1, 2, 4 and 8 threads.
void BM_TimeToDepthThreads(benchmark::State& state) {
  chess::SearchLimits limits;
  limits.Depth = static_cast<int>(state.range(0));
  SearchFigures f;
  for (auto _ : state) f = searchFigures(limits, static_cast<int>(state.range(1)));
  report(state, f);
}
BENCHMARK(BM_TimeToDepthThreads)
    ->ArgsProduct({{12, 14}, {1, 2, 4, 8, 12}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

const bool registered = [] {
  for (const auto& p : chess::suite::positions) {
    benchmark::RegisterBenchmark(("BM_BestMove/" + std::string(p.name)).c_str(), BM_BestMove, p.fen)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
