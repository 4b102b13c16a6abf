// chess-tune: fits the levels' evaluation weights to the results of games
// (Texel's method). Every position of every game, after the opening plies and
// outside check, is replaced by the quiet position at the end of its best
// capture sequence; the weights then minimise the mean squared error between
// each position's result (1, 1/2, 0 for White) and sigmoid(K * eval), K fitted
// first to the weights as they are. The fit runs on nine games in ten; the
// tenth is held out and its error printed beside, to show over-fitting.
//
//   chess-tune [--skip N] [--iterations N] [--rate R] [--threads N]
//              [--l2 L] [--tie-files] [--freeze GROUP,...] [--write FILE] PGN...
//
// --tie-files moves each piece-square weight together with its mirror image
// across the board's middle (a1 with h1): half the weights to fit.
//   chess-tune --book N [--seed S]
//
// The games must differ: our engine under a node limit plays the same game
// from the same opening every time. --book prints N openings (UCI moves, one
// a line, for chess-match --book) of eight random legal plies each, kept only
// when the quiet score after them is within 80 centipawns.
//
// --write FILE replaces the table between the lines "// The tuned weights
// begin." and "// The tuned weights end." in FILE (ai/eval.cpp) with the fitted
// weights; without it they are printed.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ai/search.h"
#include "board/board.h"

namespace {

using namespace chess::engine;

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// One training position: the non-zero counts, the phase, the king attacks'
// part and the game's result for White.
struct Sample {
  std::uint32_t first;  // into Data::terms
  std::uint16_t size;
  std::uint8_t phase;
  bool holdout;
  float fixedMg;
  float result;
};
struct Term {
  std::uint16_t index;
  std::int16_t count;
};
struct Data {
  std::vector<Sample> samples;
  std::vector<Term> terms;
};

// The legal move a SAN token names, or NoMove.
Move16 parseSan(const Pos& p, std::string_view san) {
  while (!san.empty() && std::string_view("+#!?").find(san.back()) != std::string_view::npos) {
    san.remove_suffix(1);
  }
  MoveList moves;
  generateLegal(p, moves);
  const int home = p.side == WhiteSide ? 4 : 60;
  if (san == "O-O" || san == "O-O-O") {
    const int to = san == "O-O" ? home + 2 : home - 2;
    for (Move16 m : moves) {
      if (moveFrom(m) == home && moveTo(m) == to && p.typeOn(home) == KingT) return m;
    }
    return NoMove;
  }
  int promo = 0;
  if (const auto eq = san.find('='); eq != std::string_view::npos && eq + 1 < san.size()) {
    promo = std::string_view("PNBRQ").find(san[eq + 1]);
    san = san.substr(0, eq);
  }
  int type = PawnT;
  if (!san.empty() && std::string_view("NBRQK").find(san[0]) != std::string_view::npos) {
    type = static_cast<int>(std::string_view("PNBRQK").find(san[0]));
    san.remove_prefix(1);
  }
  if (san.size() < 2) return NoMove;
  const int to = (san[san.size() - 1] - '1') * 8 + (san[san.size() - 2] - 'a');
  int fromFile = -1, fromRank = -1;
  for (char c : san.substr(0, san.size() - 2)) {
    if (c >= 'a' && c <= 'h') fromFile = c - 'a';
    if (c >= '1' && c <= '8') fromRank = c - '1';
  }
  for (Move16 m : moves) {
    const int from = moveFrom(m);
    if (moveTo(m) != to || p.typeOn(from) != type || movePromo(m) != promo) continue;
    if ((fromFile >= 0 && fileOf(from) != fromFile) ||
        (fromRank >= 0 && rankOf(from) != fromRank)) {
      continue;
    }
    return m;
  }
  return NoMove;
}

Bitboard checkersOf(const Pos& p) {
  return attackersTo(p, p.kingSquare(p.side), p.occupied) & p.byColor[p.side ^ 1];
}

// The quiescence search over captures that do not lose material: its score
// for the side to move, and in `leaf` the position its best line ends in.
int quiet(const Pos& p, int alpha, int beta, Pos& leaf, int depth) {
  leaf = p;
  int best = evaluatePosition(p);
  if (best >= beta || depth == 0) return best;
  alpha = std::max(alpha, best);
  MoveList moves;
  generateCaptures(p, moves);
  const Bitboard pinned = pinnedPieces(p), checkers = checkersOf(p);
  for (Move16 m : moves) {
    if (!isLegal(p, m, pinned, checkers) || staticExchange(p, m) < 0) continue;
    const Pos child = makeMove(p, m);
    Pos childLeaf;
    const int score = -quiet(child, -beta, -alpha, childLeaf, depth - 1);
    if (score > best) {
      best = score;
      leaf = childLeaf;
      if (score >= beta) break;
      alpha = std::max(alpha, score);
    }
  }
  return best;
}

// Reads the games of one PGN file into `data`; the number of games read.
// A game played twice (the same engine on both sides plays the same game from
// an opening with either colour) is read once, and a game is held out by its
// moves, so that no copy of a held-out game is fitted.
int readGames(const std::string& path, int skipPlies, Data& data,
              std::unordered_set<std::string>& seen) {
  std::ifstream in(path);
  if (!in) return -1;
  const chess::Expected<chess::FenPosition> start =
      chess::ParseFEN("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  std::string line, movetext, result;
  int games = 0;
  auto finish = [&] {
    if (result.empty() || movetext.empty()) return;
    float r = result == "1-0" ? 1.0f : result == "0-1" ? 0.0f : result == "1/2-1/2" ? 0.5f : -1;
    if (r < 0 || !seen.insert(movetext).second) return;
    const bool holdout = std::hash<std::string>{}(movetext) % 10 == 9;
    Pos p = fromBoard(start.Value.board, start.Value.SideToMove, 0);
    std::istringstream tokens(movetext);
    std::string tok;
    int ply = 0;
    EvalTrace trace;
    while (tokens >> tok) {
      if (tok[0] == '{') {
        while (tok.back() != '}' && tokens >> tok) {
        }
        continue;
      }
      if (std::isdigit(static_cast<unsigned char>(tok[0]))) {
        if (tok.find('.') != std::string::npos) {
          tok = tok.substr(tok.find_last_of('.') + 1);
          if (tok.empty()) continue;
        } else {
          break;  // the result
        }
      }
      const Move16 m = parseSan(p, tok);
      if (m == NoMove) {
        print("unreadable move " + tok + " in " + path + "\n");
        break;
      }
      if (ply >= skipPlies && checkersOf(p) == 0) {
        Pos leaf;
        quiet(p, -Infinity, Infinity, leaf, 8);
        if (checkersOf(leaf) == 0 && evalTrace(leaf, trace)) {
          Sample s{static_cast<std::uint32_t>(data.terms.size()),
                   0,
                   static_cast<std::uint8_t>(trace.phase),
                   holdout,
                   static_cast<float>(trace.fixedMg),
                   r};
          for (int i = 0; i < static_cast<int>(trace.counts.size()); ++i) {
            if (trace.counts[i]) {
              data.terms.push_back(
                  {static_cast<std::uint16_t>(i), static_cast<std::int16_t>(trace.counts[i])});
            }
          }
          s.size = static_cast<std::uint16_t>(data.terms.size() - s.first);
          data.samples.push_back(s);
        }
      }
      p = makeMove(p, m);
      ++ply;
    }
    ++games;
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("[Event ", 0) == 0) {
      finish();
      movetext.clear();
      result.clear();
    } else if (line.rfind("[Result \"", 0) == 0) {
      result = line.substr(9, line.find('"', 9) - 9);
    } else if (line.rfind("[FEN ", 0) == 0) {
      result.assign(1, '*');  // games from set positions are left out
    } else if (!line.empty() && line[0] != '[') {
      movetext += line;
      movetext += ' ';
    }
  }
  finish();
  return games;
}

double evalOf(const Data& d, const Sample& s, const std::vector<double>& w) {
  double mg = s.fixedMg, eg = 0;
  for (std::uint32_t i = s.first; i < s.first + s.size; ++i) {
    const Term t = d.terms[i];
    mg += t.count * w[2 * t.index];
    eg += t.count * w[2 * t.index + 1];
  }
  return (mg * s.phase + eg * (24 - s.phase)) / 24;
}

double sigmoid(double k, double e) {
  return 1 / (1 + std::exp(-k * e));
}

// The mean squared error over the fitted (holdout false) or held-out samples.
double error(const Data& d, const std::vector<double>& w, double k, bool holdout) {
  double sum = 0;
  std::size_t n = 0;
  for (const Sample& s : d.samples) {
    if (s.holdout != holdout) continue;
    const double diff = s.result - sigmoid(k, evalOf(d, s, w));
    sum += diff * diff;
    ++n;
  }
  return n ? sum / n : 0;
}

// The gradient of the fitted error, in `threads` slices.
void gradient(const Data& d, const std::vector<double>& w, double k, int threads,
              std::vector<double>& grad) {
  std::vector<std::vector<double>> parts(threads, std::vector<double>(w.size(), 0));
  std::vector<std::thread> pool;
  const std::size_t n = d.samples.size();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<double>& g = parts[t];
      for (std::size_t j = n * t / threads; j < n * (t + 1) / threads; ++j) {
        const Sample& s = d.samples[j];
        if (s.holdout) continue;
        const double sg = sigmoid(k, evalOf(d, s, w));
        const double de = -2 * (s.result - sg) * sg * (1 - sg) * k;
        const double gm = de * s.phase / 24, ge = de * (24 - s.phase) / 24;
        for (std::uint32_t i = s.first; i < s.first + s.size; ++i) {
          const Term tm = d.terms[i];
          g[2 * tm.index] += gm * tm.count;
          g[2 * tm.index + 1] += ge * tm.count;
        }
      }
    });
  }
  for (std::thread& th : pool) th.join();
  std::size_t fitted = 0;
  for (const Sample& s : d.samples) fitted += !s.holdout;
  std::fill(grad.begin(), grad.end(), 0);
  for (const auto& g : parts) {
    for (std::size_t i = 0; i < g.size(); ++i) grad[i] += g[i] / static_cast<double>(fitted);
  }
}

// The weights as the C++ table eval.cpp holds.
std::string source(const std::vector<double>& w) {
  std::string out = "// clang-format off\nconstexpr Weights W = {\n";
  auto value = [&](int i) {
    return "S(" + std::to_string(std::lround(w[2 * i])) + ", " +
           std::to_string(std::lround(w[2 * i + 1])) + ")";
  };
  for (const EvalWeightGroup& g : evalWeightGroups()) {
    out += std::string("    .") + g.name + " = ";
    if (g.rows == 0) {
      out += value(g.offset) + ",\n";
      continue;
    }
    const int perRow = g.count / g.rows;
    out += "{";
    for (int r = 0; r < g.rows; ++r) {
      if (g.rows > 1) out += r == 0 ? "{" : "            {";
      for (int i = 0; i < perRow; ++i) {
        if (i > 0) out += (perRow > 8 && i % 8 == 0) ? ",\n             " : ", ";
        out += value(g.offset + r * perRow + i);
      }
      if (g.rows > 1) out += r + 1 < g.rows ? "},\n" : "}";
    }
    out += "},\n";
  }
  return out + "};\n// clang-format on\n";
}

bool writeInto(const std::string& path, const std::string& table) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const std::string begin = "// The tuned weights begin.\n", end = "// The tuned weights end.\n";
  const auto b = s.find(begin), e = s.find(end);
  if (!in || b == std::string::npos || e == std::string::npos || e < b) return false;
  std::ofstream out(path);
  out << s.substr(0, b + begin.size()) << table << s.substr(e);
  return static_cast<bool>(out);
}

}  // namespace

// N random balanced openings, as described at the top.
int makeBook(int count, std::uint64_t seed) {
  const chess::Expected<chess::FenPosition> start =
      chess::ParseFEN("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  SplitMix rng{seed};
  for (int made = 0; made < count;) {
    Pos p = fromBoard(start.Value.board, start.Value.SideToMove, 0);
    std::string line;
    bool ok = true;
    for (int ply = 0; ply < 8 && ok; ++ply) {
      MoveList moves;
      generateLegal(p, moves);
      if (moves.size == 0) {
        ok = false;
        break;
      }
      const Move16 m = moves.moves[rng.next() % static_cast<std::uint64_t>(moves.size)];
      if (ply) line += ' ';
      line += moveText(m);
      p = makeMove(p, m);
    }
    MoveList moves;
    generateLegal(p, moves);
    Pos leaf;
    if (!ok || moves.size == 0 || checkersOf(p) != 0 ||
        std::abs(quiet(p, -Infinity, Infinity, leaf, 8)) > 80) {
      continue;
    }
    print(line + "\n");
    ++made;
  }
  return 0;
}

int main(int argc, char** argv) {
  int skip = 16, iterations = 2000, threads = 4, book = 0;
  std::uint64_t seed = 1;
  double rate = 1.0, l2 = 0;
  bool tieFiles = false;
  std::string writePath;
  std::vector<std::string> frozen, files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--skip" && hasValue) {
      skip = std::atoi(argv[++i]);
    } else if (a == "--iterations" && hasValue) {
      iterations = std::atoi(argv[++i]);
    } else if (a == "--threads" && hasValue) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--tie-files") {
      tieFiles = true;
    } else if (a == "--l2" && hasValue) {
      l2 = std::atof(argv[++i]);
    } else if (a == "--rate" && hasValue) {
      rate = std::atof(argv[++i]);
    } else if (a == "--book" && hasValue) {
      book = std::atoi(argv[++i]);
    } else if (a == "--seed" && hasValue) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--write" && hasValue) {
      writePath = argv[++i];
    } else if (a == "--freeze" && hasValue) {
      std::stringstream list(argv[++i]);
      for (std::string g; std::getline(list, g, ',');) frozen.push_back(g);
    } else if (!a.empty() && a[0] == '-') {
      print(
          "usage: chess-tune [--skip N] [--iterations N] [--rate R] [--threads N] "
          "[--l2 L] [--tie-files] [--freeze GROUP,...] [--write FILE] PGN...\n");
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (book > 0) return makeBook(book, seed);
  if (files.empty()) {
    print("chess-tune: no PGN file given\n");
    return 2;
  }

  Data data;
  std::unordered_set<std::string> seen;
  for (const std::string& f : files) {
    const int n = readGames(f, skip, data, seen);
    if (n < 0) {
      print("chess-tune: cannot read " + f + "\n");
      return 1;
    }
    print(f + ": " + std::to_string(n) + " games\n");
  }
  print(std::to_string(seen.size()) + " different games, " + std::to_string(data.samples.size()) +
        " positions\n");

  std::vector<double> w;
  for (const auto& [mg, eg] : evalWeights()) {
    w.push_back(mg);
    w.push_back(eg);
  }
  std::vector<bool> tuned(w.size(), true);
  for (const EvalWeightGroup& g : evalWeightGroups()) {
    if (std::find(frozen.begin(), frozen.end(), g.name) == frozen.end()) continue;
    for (int i = 0; i < g.count; ++i)
      tuned[2 * (g.offset + i)] = tuned[2 * (g.offset + i) + 1] = false;
  }

  // 1. K, by golden-section search on the weights as they are.
  double lo = 0.0005, hi = 0.02;
  for (int i = 0; i < 40; ++i) {
    const double a = hi - (hi - lo) * 0.618, b = lo + (hi - lo) * 0.618;
    if (error(data, w, a, false) < error(data, w, b, false))
      hi = b;
    else
      lo = a;
  }
  const double k = (lo + hi) / 2;
  char line[200];
  std::snprintf(line, sizeof line, "K %.6f  error %.6f  held out %.6f\n", k,
                error(data, w, k, false), error(data, w, k, true));
  print(line);

  // 2. The weights, by Adam on the full gradient, pulled towards where they
  // started by --l2 (few games carry a table of 64 squares poorly), keeping
  // the weights with the least held-out error.
  const std::vector<double> start = w;
  std::vector<double> best = w;
  double bestHeldOut = error(data, w, k, true);
  std::vector<double> grad(w.size()), m(w.size(), 0), v(w.size(), 0);
  const double b1 = 0.9, b2 = 0.999;
  int pstOffset = -1;
  for (const EvalWeightGroup& g : evalWeightGroups()) {
    if (std::string_view(g.name) == "pst") pstOffset = g.offset;
  }
  for (int it = 1; it <= iterations; ++it) {
    gradient(data, w, k, threads, grad);
    if (tieFiles && pstOffset >= 0) {
      for (int i = 0; i < 6 * 64; ++i) {
        if (fileOf(i % 64) >= 4) continue;
        for (int half = 0; half < 2; ++half) {
          double& a = grad[2 * (pstOffset + i) + half];
          double& b = grad[2 * (pstOffset + (i ^ 7)) + half];
          a = b = (a + b) / 2;
        }
      }
    }
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (!tuned[i]) continue;
      grad[i] += 2 * l2 * (w[i] - start[i]);
      m[i] = b1 * m[i] + (1 - b1) * grad[i];
      v[i] = b2 * v[i] + (1 - b2) * grad[i] * grad[i];
      const double mh = m[i] / (1 - std::pow(b1, it)), vh = v[i] / (1 - std::pow(b2, it));
      w[i] -= rate * mh / (std::sqrt(vh) + 1e-12);
    }
    if (it % 50 == 0 || it == iterations) {
      const double heldOut = error(data, w, k, true);
      if (heldOut < bestHeldOut) {
        bestHeldOut = heldOut;
        best = w;
      }
      std::snprintf(line, sizeof line, "iteration %d  error %.6f  held out %.6f\n", it,
                    error(data, w, k, false), heldOut);
      print(line);
    }
  }
  std::snprintf(line, sizeof line, "kept: held out %.6f\n", bestHeldOut);
  print(line);

  const std::string table = source(best);
  if (writePath.empty()) {
    print(table);
  } else if (!writeInto(writePath, table)) {
    print("chess-tune: cannot rewrite the table in " + writePath + "\n");
    return 1;
  }
  return 0;
}
