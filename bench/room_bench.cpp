// The work a server room does for one move, without the network: MakeMove of the
// line, then Render of the game and the Board block built from it. The inverse
// of the time per move is the most one core can carry, whatever the sockets add.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "game/game.h"
#include "protocol/protocol.h"

namespace {

// A position to play from and four moves that bring it back (only the move
// number changes), so a benchmark can play for as long as it likes.
struct Shuffle {
  std::vector<std::string_view> opening;
  std::array<std::string_view, 4> cycle;
};

// The load tool's knights, in the opening position (20 legal moves a side).
const Shuffle startShuffle = {{}, {"g1f3", "g8f6", "f3g1", "f6g8"}};

// Both sides castled in an Italian game: about twice as many legal moves, so
// move generation costs more, as in most of a real game.
const Shuffle middlegameShuffle = {{"e2e4", "e7e5", "g1f3", "b8c6", "f1c4", "f8c5", "d2d3", "g8f6",
                                    "b1c3", "d7d6", "e1g1", "e8g8"},
                                   {"f1e1", "f8e8", "e1f1", "e8f8"}};

chess::Game gameAfter(const Shuffle& s) {
  chess::Game game = chess::NewGame();
  for (std::string_view move : s.opening) {
    if (!game.MakeMove(move).ok()) std::abort();
  }
  return game;
}

// A fresh game now and then keeps the move history (which grows with every
// move) from turning the benchmark into a test of the allocator.
constexpr std::int64_t pliesPerGame = 1024;

// One room move: MakeMove, Render, BoardBlock.
void BM_RoomMove(benchmark::State& state, const Shuffle* s) {
  chess::Game game = gameAfter(*s);
  std::int64_t ply = 0;
  for (auto _ : state) {
    auto played = game.MakeMove(s->cycle[static_cast<std::size_t>(ply % 4)]);
    std::string block = chess::BoardBlock(game.Render());
    benchmark::DoNotOptimize(played);
    benchmark::DoNotOptimize(block);
    if (++ply == pliesPerGame) {
      state.PauseTiming();
      game = gameAfter(*s);
      ply = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The validation part alone.
void BM_RoomMakeMove(benchmark::State& state, const Shuffle* s) {
  chess::Game game = gameAfter(*s);
  std::int64_t ply = 0;
  for (auto _ : state) {
    auto played = game.MakeMove(s->cycle[static_cast<std::size_t>(ply % 4)]);
    benchmark::DoNotOptimize(played);
    if (++ply == pliesPerGame) {
      state.PauseTiming();
      game = gameAfter(*s);
      ply = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The text part alone: the game's text and the block around it.
void BM_RoomBoardBlock(benchmark::State& state, const Shuffle* s) {
  const chess::Game game = gameAfter(*s);
  for (auto _ : state) {
    std::string block = chess::BoardBlock(game.Render());
    benchmark::DoNotOptimize(block);
  }
  state.SetItemsProcessed(state.iterations());
}

// A whole game's moves (a Ruy Lopez, Closed), which never repeat a position,
// played again from the start: the draw rules' work per move (the position's
// key, the look back for a repetition, the material count) against none.
const std::vector<std::string_view> ruyLopez = {
    "e2e4", "e7e5", "g1f3", "b8c6", "f1b5", "a7a6", "b5a4", "g8f6", "e1g1", "f8e7", "f1e1",
    "b7b5", "a4b3", "d7d6", "c2c3", "e8g8", "h2h3", "c6a5", "b3c2", "c7c5", "d2d4", "d8c7",
    "b1d2", "c5d4", "c3d4", "a5c6", "d2b3", "a6a5", "c1e3", "a5a4", "b3d2", "c8d7", "a1c1",
    "c7b7", "d2f1", "f8c8", "f1g3", "e7f8", "a2a3", "g7g6"};

void BM_RoomMoveWholeGame(benchmark::State& state) {
  const bool drawRules = state.range(0) != 0;
  auto fresh = [&] {
    chess::Game game = chess::NewGame();
    game.DrawRules = drawRules;
    return game;
  };
  chess::Game game = fresh();
  std::size_t ply = 0;
  for (auto _ : state) {
    auto played = game.MakeMove(ruyLopez[ply]);
    if (!played.ok()) std::abort();
    std::string block = chess::BoardBlock(game.Render());
    benchmark::DoNotOptimize(block);
    if (++ply == ruyLopez.size()) {
      state.PauseTiming();
      game = fresh();
      ply = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RoomMoveWholeGame)->ArgName("draw_rules")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_RoomMove, start, &startShuffle);
BENCHMARK_CAPTURE(BM_RoomMove, middlegame, &middlegameShuffle);
BENCHMARK_CAPTURE(BM_RoomMakeMove, start, &startShuffle);
BENCHMARK_CAPTURE(BM_RoomMakeMove, middlegame, &middlegameShuffle);
BENCHMARK_CAPTURE(BM_RoomBoardBlock, start, &startShuffle);
BENCHMARK_CAPTURE(BM_RoomBoardBlock, middlegame, &middlegameShuffle);

}  // namespace
