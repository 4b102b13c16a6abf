// The levels and the Engine: what each level may spend and how it errs, the
// clock arithmetic of a timed search, and the translation between the rules
// engine's boards and moves and the search's own position.
#include <algorithm>
#include <array>

#include "ai/ai.h"
#include "ai/search.h"

namespace chess {

namespace {

// One level. A node budget, not a clock, bounds the strong levels so that a
// level's game is the same on a fast machine and a slow one (and whatever
// else runs there); the weak levels are bounded by depth. The time cap is the
// level's budget: only an overloaded machine reaches it, and then the level
// plays its best move so far instead of keeping its opponent waiting.
struct LevelDefinition {
  int elo;
  int depth;
  std::uint64_t nodes;  // 0: none
  std::int64_t capMs;
  bool quiescence;
  int noiseCp;
  int blunderPercent;
  int blunderMarginCp;
  const char* weakness;
};

// clang-format off
constexpr std::array<LevelDefinition, MaxLevel - MinLevel + 1> levels = {{
    // The weakest looks two plies ahead and no further, not even along the
    // captures: it falls for every tactic that needs a third ply, as a
    // beginner does, and adds random errors of its own.
    {740,  2,  0,       300,  false, 60, 10, 250, "depth 2 without captures beyond it, large random errors"},
    {920,  1,  0,       300,  true,  70, 12, 270, "depth 1, large random errors"},
    {1100, 2,  0,       300,  true,  70, 12, 230, "depth 2, random errors"},
    {1200, 2,  0,       300,  true,  42, 7,  175, "depth 2, small random errors"},
    {1450, 3,  0,       300,  true,  28, 4,  120, "depth 3, random errors"},
    {1630, 3,  0,       400,  true,  10, 1,  60,  "depth 3, slight random errors"},
    {1760, 64, 3000,    500,  true,  0,  0,  0,   "3 thousand nodes"},
    {1950, 64, 25000,   500,  true,  0,  0,  0,   "25 thousand nodes"},
    {2150, 64, 250000,  700,  true,  0,  0,  0,   "250 thousand nodes"},
    {2250, 64, 1000000, 1000, true,  0,  0,  0,   "a million nodes (about a second)"},
}};
// clang-format on

const LevelDefinition* levelDefinition(int level) {
  if (level < MinLevel || level > MaxLevel) return nullptr;
  return &levels[static_cast<std::size_t>(level - MinLevel)];
}

std::string levelRangeError() {
  return "level must be " + std::to_string(MinLevel) + ".." + std::to_string(MaxLevel);
}

// The search limits of one Go: the front end's, narrowed by the level's.
engine::SearchParams paramsFor(const SearchLimits& limits) {
  engine::SearchParams p;
  if (!limits.Infinite) {
    if (limits.Depth > 0) p.maxDepth = std::min(limits.Depth, engine::MaxPly - 1);
    if (limits.Nodes > 0) p.maxNodes = static_cast<std::uint64_t>(limits.Nodes);
    if (limits.MoveTimeMs > 0) {
      // Reply a little before the time is up: the answer must still travel,
      // and the helpers must stop. With a twentieth, 99 of 100 replies in a
      // match came inside the budget (an eighth left a tenth of it unused).
      const std::int64_t margin = std::clamp<std::int64_t>(limits.MoveTimeMs / 20, 1, 50);
      // The time is spent whatever happens, so iterations go on until it is
      // up: one cut short still plays its best root move found so far.
      p.hardMs = std::max<std::int64_t>(1, limits.MoveTimeMs - margin);
    } else if (limits.TimeLeftMs >= 0) {
      // Plan for the moves still to come on this clock (a game's worth if
      // unknown), spend a share of the increment, never more than a fraction
      // of what is left, and keep a margin for the reply to arrive.
      const std::int64_t overhead = 30;
      const std::int64_t avail = std::max<std::int64_t>(1, limits.TimeLeftMs - overhead);
      const int movesToGo = limits.MovesToGo > 0 ? std::min(limits.MovesToGo, 40) : 30;
      std::int64_t soft = avail / movesToGo + limits.IncrementMs * 3 / 4;
      soft = std::min(soft, avail / 2);
      std::int64_t hard = std::min(soft * 3, movesToGo == 1 ? avail * 3 / 4 : avail / 3);
      p.softMs = std::max<std::int64_t>(1, soft);
      p.hardMs = std::max<std::int64_t>(1, hard);
    }
  }
  if (const LevelDefinition* def = levelDefinition(limits.Level)) {
    p.maxDepth = std::min(p.maxDepth, def->depth);
    if (def->nodes)
      p.maxNodes = p.maxNodes ? std::min<std::uint64_t>(p.maxNodes, def->nodes) : def->nodes;
    p.hardMs = p.hardMs ? std::min(p.hardMs, def->capMs) : def->capMs;
    p.softMs = p.softMs ? std::min(p.softMs, def->capMs) : 0;
    p.quiescence = def->quiescence;
    p.noiseCp = def->noiseCp;
    p.blunderPercent = def->blunderPercent;
    p.blunderMarginCp = def->blunderMarginCp;
    p.seed = limits.Seed * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(limits.Level);
  }
  return p;
}

// The position after `played` from `start`, and the keys of the positions
// before it. Fails on a move that is not legal where it is played.
Expected<engine::Pos> replay(const FenPosition& start, std::span<const Move> played,
                             std::vector<std::uint64_t>& history) {
  engine::Pos pos = engine::fromBoard(start.board, start.SideToMove, start.HalfMoveClock);
  history.clear();
  for (const Move& m : played) {
    const engine::Move16 mv = engine::fromMove(m);
    engine::MoveList legal;
    engine::generateLegal(pos, legal);
    if (std::find(legal.begin(), legal.end(), mv) == legal.end()) {
      return {pos, Error{"illegal move in the game: " + MoveToAlgebraic(m)}};
    }
    history.push_back(pos.key);
    pos = engine::makeMove(pos, mv);
  }
  return {pos, std::nullopt};
}

}  // namespace

std::string LevelDescription(int level) {
  const LevelDefinition* def = levelDefinition(level);
  if (!def) return "";
  return "about " + std::to_string(def->elo) + " Elo: " + def->weakness;
}

int LevelElo(int level) {
  const LevelDefinition* def = levelDefinition(level);
  return def ? def->elo : 0;
}

int LevelForElo(int elo) {
  int best = MinLevel;
  for (int l = MinLevel; l <= MaxLevel; ++l) {
    if (std::abs(LevelElo(l) - elo) < std::abs(LevelElo(best) - elo)) best = l;
  }
  return best;
}

std::optional<Error> CheckPosition(const FenPosition& pos) {
  int kings[3] = {}, pieces[3] = {}, pawns[3] = {};
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 8; ++col) {
      const Square& s = pos.board.Grid[row][col];
      if (s.Piece == Empty) continue;
      const int c = s.Color == White ? 1 : 2;
      ++pieces[c];
      if (s.Piece == King) ++kings[c];
      if (s.Piece == Pawn) {
        ++pawns[c];
        if (row == 0 || row == 7) return Error{"a pawn stands on the first or last rank"};
      }
    }
  }
  if (kings[1] != 1 || kings[2] != 1) return Error{"each side needs exactly one king"};
  if (pieces[1] > 16 || pieces[2] > 16 || pawns[1] > 8 || pawns[2] > 8) {
    return Error{"a side has more than 16 pieces or 8 pawns"};
  }
  if (pos.board.isInCheck(Opponent(pos.SideToMove))) {
    return Error{"the side not to move is in check"};
  }
  return std::nullopt;
}

struct Engine::State {
  engine::TransTable tt;
  int threads = 1;
  explicit State(int mb) : tt(mb) {}
};

Engine::Engine(int hashMegabytes) : state_(std::make_unique<State>(hashMegabytes)) {}
Engine::~Engine() = default;
void Engine::SetHash(int megabytes) {
  state_->tt.resize(megabytes);
}
void Engine::SetThreads(int threads) {
  state_->threads = std::clamp(threads, 1, MaxThreads);
}
void Engine::Clear() {
  state_->tt.clear();
}

Expected<Move> Engine::Go(const FenPosition& start, std::span<const Move> played,
                          const SearchLimits& limits, const std::atomic<bool>* stop,
                          const std::function<void(const SearchInfo&)>& onInfo) {
  if (limits.Level != 0 && !levelDefinition(limits.Level)) return {Move{}, Error{levelRangeError()}};
  if (std::optional<Error> err = CheckPosition(start)) return {Move{}, err};
  std::vector<std::uint64_t> history;
  const Expected<engine::Pos> pos = replay(start, played, history);
  if (!pos.ok()) return {Move{}, pos.Err};
  engine::SearchParams params = paramsFor(limits);
  params.threads = state_->threads;
  const auto report = [&](const engine::IterationReport& r) {
    if (!onInfo) return;
    SearchInfo info;
    info.Depth = r.depth;
    info.SelDepth = r.selDepth;
    info.ScoreCp = r.score;
    if (r.score >= engine::MateBound) info.MateIn = (engine::MateScore - r.score + 1) / 2;
    if (r.score <= -engine::MateBound) info.MateIn = -(engine::MateScore + r.score) / 2;
    info.Nodes = static_cast<std::int64_t>(r.nodes);
    info.TimeMs = r.timeMs;
    for (engine::Move16 m : r.pv) info.Pv.push_back(engine::toMove(m));
    onInfo(info);
  };
  const engine::SearchResult result =
      engine::searchPosition(pos.Value, history, state_->tt, params, stop, report);
  if (result.best == engine::NoMove) return {Move{}, Error{"no legal moves"}};
  // The weaker levels choose after the last iteration: say what they chose.
  if (params.noiseCp > 0 || params.blunderPercent > 0) report(result.last);
  return {engine::toMove(result.best), std::nullopt};
}

Expected<Move> LevelMove(const FenPosition& start, std::span<const Move> played, int level,
                         std::uint64_t seed) {
  if (!levelDefinition(level)) return {Move{}, Error{levelRangeError()}};
  // A fresh table for every move: the choice must depend on the arguments
  // alone, not on what this thread searched before.
  thread_local Engine engine(16);
  engine.Clear();
  SearchLimits limits;
  limits.Level = level;
  limits.Seed = seed;
  return engine.Go(start, played, limits, nullptr, nullptr);
}

std::uint64_t FastPerft(const FenPosition& pos, int depth) {
  return engine::perft(engine::fromBoard(pos.board, pos.SideToMove, pos.HalfMoveClock), depth);
}

}  // namespace chess
