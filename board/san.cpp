// Standard algebraic notation, written and read. Both directions work from the
// legal move list of the side to move: writing needs it to know when a move
// must name its origin, reading to find the one move a text means and, when
// there is none or several, to say why.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"

namespace chess {

namespace {

constexpr char sanLetters[7] = {'?', 'P', 'N', 'B', 'R', 'Q', 'K'};

const char* pieceWord(std::int64_t piece) {
  switch (piece) {
    case Pawn:
      return "pawn";
    case Knight:
      return "knight";
    case Bishop:
      return "bishop";
    case Rook:
      return "rook";
    case Queen:
      return "queen";
    case King:
      return "king";
    default:
      return "piece";
  }
}

const char* sideWord(std::int64_t color) {
  return color == White ? "white" : "black";
}

bool isFile(char ch) {
  return ch >= 'a' && ch <= 'h';
}
bool isRank(char ch) {
  return ch >= '1' && ch <= '8';
}

// The piece code of a SAN piece letter, upper case (and, for the letters that
// cannot be mistaken for a file, lower case); Empty for anything else.
std::int64_t pieceOfSanLetter(char ch, bool lowerToo) {
  if (lowerToo && (ch == 'n' || ch == 'r' || ch == 'q' || ch == 'k')) {
    ch = static_cast<char>(ch - 'a' + 'A');
  }
  return PieceOfLetter(ch);
}

// The piece code of a promotion letter in either case (b is a bishop here: a
// file letter cannot follow a rank); Empty for anything else. K and P are
// piece letters, but not ones a pawn becomes: King, which the caller refuses.
std::int64_t promotionOfLetter(char ch) {
  if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  const std::int64_t piece = PieceOfLetter(ch);
  return piece == Pawn ? King : piece;
}

const Square& at(const Board& b, Position p) {
  return b.Grid[p.Row][p.Col];
}

bool isCastling(const Board& b, const Move& m) {
  const std::int64_t span = m.To.Col - m.From.Col;
  return at(b, m.From).Piece == King && m.From.Row == m.To.Row && (span == 2 || span == -2);
}

// A capture, en passant included: a pawn that changes file always takes.
bool isCapture(const Board& b, const Move& m) {
  if (at(b, m.To).Piece != Empty) return true;
  return at(b, m.From).Piece == Pawn && m.From.Col != m.To.Col;
}

// "+" when `m` gives check, "#" when it mates, "" otherwise.
std::string checkSuffix(const Board& b, std::int64_t color, const Move& m) {
  Board after = b.ScratchCopy();
  after.applyMove(m);
  const std::int64_t opp = Opponent(color);
  if (!after.isInCheck(opp)) return "";
  return after.hasLegalMove(opp) ? "+" : "#";
}

// The SAN of `m`, a member of `legal` (the legal moves of `color` on `b`),
// with or without its check suffix.
std::string sanOf(const Board& b, std::int64_t color, const Move& m, const std::vector<Move>& legal,
                  bool suffix) {
  std::string s;
  const Square& mover = at(b, m.From);
  if (isCastling(b, m)) {
    s = m.To.Col > m.From.Col ? "O-O" : "O-O-O";
  } else if (mover.Piece == Pawn) {
    if (m.From.Col != m.To.Col) {
      s += static_cast<char>('a' + m.From.Col);
      s += 'x';
    }
    s += algebraic(m.To);
    if (m.Promotion != 0) {
      s += '=';
      s += sanLetters[m.Promotion];
    }
  } else {
    s += sanLetters[mover.Piece];
    // Another piece of the same kind that can reach the same square: name the
    // origin's file if that tells them apart, else its rank, else both.
    bool rival = false;
    bool sameFile = false;
    bool sameRank = false;
    for (const Move& o : legal) {
      if (o.To != m.To || o.From == m.From || at(b, o.From).Piece != mover.Piece) continue;
      rival = true;
      sameFile = sameFile || o.From.Col == m.From.Col;
      sameRank = sameRank || o.From.Row == m.From.Row;
    }
    if (rival && (!sameFile || sameRank)) s += static_cast<char>('a' + m.From.Col);
    if (rival && sameFile) s += static_cast<char>('8' - m.From.Row);
    if (isCapture(b, m)) s += 'x';
    s += algebraic(m.To);
  }
  if (suffix) s += checkSuffix(b, color, m);
  return s;
}

template <class T>
Expected<T> failure(std::string message) {
  return {{}, Error{std::move(message)}};
}

// "a, b or c".
std::string alternatives(const std::vector<std::string>& texts) {
  std::string s;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) s += i + 1 == texts.size() ? " or " : ", ";
    s += texts[i];
  }
  return s;
}

bool contains(const std::vector<Move>& moves, const Move& m) {
  for (const Move& o : moves) {
    if (o == m) return true;
  }
  return false;
}

// Why `color` cannot castle toward `kingSide` on `b` (castling is not among
// the legal moves). One reason, the first that applies in the order a player
// would check them.
std::string castlingRefusal(const Board& b, std::int64_t color, bool kingSide) {
  const std::int64_t row = color == White ? 7 : 0;
  const std::string side = kingSide ? "king side" : "queen side";
  const bool right = color == White
                         ? (kingSide ? b.Castling.WhiteKingSide : b.Castling.WhiteQueenSide)
                         : (kingSide ? b.Castling.BlackKingSide : b.Castling.BlackQueenSide);
  const Square& king = b.Grid[row][4];
  if (!right || king.Piece != King || king.Color != color) {
    return "cannot castle " + side + ": the king or that rook has moved";
  }
  const std::vector<std::int64_t> between =
      kingSide ? std::vector<std::int64_t>{5, 6} : std::vector<std::int64_t>{3, 2, 1};
  for (const std::int64_t col : between) {
    if (b.Grid[row][col].Piece != Empty) {
      return "cannot castle " + side + ": " + algebraic({row, col}) + " is not empty";
    }
  }
  const std::int64_t opp = Opponent(color);
  if (b.isSquareAttacked({row, 4}, opp)) return "cannot castle out of check";
  for (const std::int64_t col : {kingSide ? 5 : 3, kingSide ? 6 : 2}) {
    if (b.isSquareAttacked({row, col}, opp)) {
      return "cannot castle " + side + ": " + algebraic({row, col}) + " is attacked";
    }
  }
  return "cannot castle " + side;
}

Expected<Move> castle(const Board& b, std::int64_t color, bool kingSide,
                      const std::vector<Move>& legal) {
  const std::int64_t row = color == White ? 7 : 0;
  const Move m{{row, 4}, {row, kingSide ? 6 : 2}, 0};
  if (at(b, m.From).Piece == King && at(b, m.From).Color == color && contains(legal, m)) {
    return {m, std::nullopt};
  }
  return failure<Move>(castlingRefusal(b, color, kingSide));
}

constexpr std::string_view syntaxHint = " (try e4, Nf3, exd5, O-O, e8=Q or e2e4)";

// Coordinates: e2e4, e7e8q, E2E4, with an optional '-' or 'x' between the
// squares and '=' before the promotion letter (in either case). The two file
// letters are both lower case or both capitals: B3d2 is a bishop's SAN.
bool readCoordinates(std::string_view s, Move& m) {
  std::string t;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (((ch == '-' || ch == 'x') && i == 2) || (ch == '=' && i + 2 == s.size())) continue;
    t += ch;
  }
  if (t.size() != 4 && t.size() != 5) return false;
  const auto upper = [](char ch) { return ch >= 'A' && ch <= 'H'; };
  if (upper(t[0]) && upper(t[2])) {
    t[0] = static_cast<char>(t[0] + 32);
    t[2] = static_cast<char>(t[2] + 32);
  }
  if (!isFile(t[0]) || !isRank(t[1]) || !isFile(t[2]) || !isRank(t[3])) return false;
  m = Move{{'8' - t[1], t[0] - 'a'}, {'8' - t[3], t[2] - 'a'}, 0};
  if (t.size() == 5) {
    m.Promotion = promotionOfLetter(t[4]);
    if (m.Promotion == Empty) return false;
  }
  return true;
}

Expected<Move> fromCoordinates(const Board& b, std::int64_t color, const Move& m,
                               const std::vector<Move>& legal) {
  const Square& mover = at(b, m.From);
  if (mover.Piece == Empty || mover.Color != color) {
    return failure<Move>("no " + std::string(sideWord(color)) + " piece on " + algebraic(m.From));
  }
  if (m.Promotion == King) return failure<Move>("a pawn promotes to q, r, b or n");
  if (contains(legal, m)) return {m, std::nullopt};
  if (m.Promotion == 0 && contains(legal, Move{m.From, m.To, Queen})) {
    const std::string base = MoveToAlgebraic(m);
    return failure<Move>("promote to what? " + base + "q, " + base + "r, " + base + "b or " + base +
                         "n");
  }
  if (m.Promotion != 0 && contains(legal, Move{m.From, m.To, 0})) {
    return failure<Move>("only a pawn reaching the last rank promotes");
  }
  if (contains(b.generatePseudoLegalMoves(color), m)) {
    return failure<Move>("illegal: the king would be in check");
  }
  const std::int64_t homeRow = color == White ? 7 : 0;
  if (mover.Piece == King && m.From.Row == homeRow && m.From.Col == 4 && m.To.Row == homeRow &&
      (m.To.Col == 6 || m.To.Col == 2) && m.Promotion == 0) {
    return failure<Move>(castlingRefusal(b, color, m.To.Col == 6));
  }
  return failure<Move>("illegal: the " + std::string(pieceWord(mover.Piece)) + " on " +
                       algebraic(m.From) + " cannot go to " + algebraic(m.To));
}

// What a SAN text asks for, once its letters are read.
struct SanQuery {
  std::int64_t Piece = Pawn;
  std::optional<std::int64_t> FromCol;
  std::optional<std::int64_t> FromRow;
  Position To;
  std::int64_t Promotion = 0;  // King stands for a letter no pawn becomes
  bool Capture = false;        // an 'x' (or ':') was written (a pawn that names
                               // its file takes without one too)
};

// Reads SAN letters (annotations already cut off). False when the text has
// not the shape of a move.
bool readSan(std::string_view s, SanQuery& q) {
  std::size_t i = 0;
  if (!s.empty()) {
    if (const std::int64_t piece = pieceOfSanLetter(s[0], true); piece != Empty) {
      q.Piece = piece;
      ++i;
    }
  }
  std::string rest;
  for (; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == 'x' || ch == ':') {
      q.Capture = true;
    } else if (ch != '-') {
      rest += ch;
    }
  }
  // A promotion letter after the destination's rank, with or without '='.
  std::string_view core = rest;
  if (core.size() >= 3 && !isRank(core.back())) {
    const std::size_t letterAt = core.size() - 1;
    const bool equals = core[letterAt - 1] == '=';
    const std::size_t rankAt = equals ? letterAt - 2 : letterAt - 1;
    if (!isRank(core[rankAt])) return false;
    q.Promotion = promotionOfLetter(core[letterAt]);
    if (q.Promotion == Empty) return false;
    core = core.substr(0, rankAt + 1);
  }
  // [file][rank] destination, after at most a file and a rank of the origin.
  if (core.size() < 2 || core.size() > 4) return false;
  const std::size_t d = core.size() - 2;
  if (!isFile(core[d]) || !isRank(core[d + 1])) return false;
  q.To = {'8' - core[d + 1], core[d] - 'a'};
  std::size_t k = 0;
  if (k < d && isFile(core[k])) q.FromCol = core[k++] - 'a';
  if (k < d && isRank(core[k])) q.FromRow = '8' - core[k++];
  if (k != d) return false;
  if (q.Piece == Pawn && q.FromRow) return false;
  // A pawn that names a file other than its destination's takes, 'x' or not.
  if (q.Piece == Pawn && q.FromCol && *q.FromCol == q.To.Col) return false;
  return true;
}

bool matches(const Board& b, const SanQuery& q, const Move& m) {
  if (m.To != q.To || at(b, m.From).Piece != q.Piece) return false;
  if (q.FromCol && m.From.Col != *q.FromCol) return false;
  if (q.FromRow && m.From.Row != *q.FromRow) return false;
  // A pawn without a file named moves straight on, or takes if an 'x' says so.
  if (q.Piece == Pawn && !q.FromCol && (m.From.Col != m.To.Col) != q.Capture) return false;
  return true;
}

// "no knight can reach f3", "no knight on the b-file can reach d2", "no pawn
// can take on d5", ...: nothing of the kind asked for has a move there.
std::string unreachable(const Board& b, std::int64_t color, const SanQuery& q) {
  bool any = false;
  for (const Square& sq : b.Grid.Cells) any = any || (sq.Piece == q.Piece && sq.Color == color);
  const std::string word = pieceWord(q.Piece);
  if (!any) {
    return std::string(color == White ? "White" : "Black") + " has no " + word;
  }
  std::string who = "no " + word;
  if (q.Piece == King) who = "the king";
  if (q.FromCol && q.FromRow) {
    who += " on " + algebraic({*q.FromRow, *q.FromCol});
  } else if (q.FromCol) {
    who += std::string(" on the ") + static_cast<char>('a' + *q.FromCol) + "-file";
  } else if (q.FromRow) {
    who += " on rank " + std::to_string(8 - *q.FromRow);
  }
  const std::string verb = q.Piece == King ? " cannot " : " can ";
  const std::string where = algebraic(q.To);
  std::string s =
      who + verb + (q.Piece == Pawn && (q.FromCol || q.Capture) ? "take on " : "reach ") + where;
  // A lower-case b is a pawn's file; say so when a bishop could have gone.
  if (q.Piece == Pawn && q.FromCol == 1) {
    for (const Move& m : b.generateLegalMoves(color)) {
      if (m.To == q.To && at(b, m.From).Piece == Bishop) {
        s += " (a bishop is a capital B: B" + std::string(q.Capture ? "x" : "") + where + ")";
        break;
      }
    }
  }
  return s;
}

Expected<Move> fromSan(const Board& b, std::int64_t color, const SanQuery& q,
                       const std::vector<Move>& legal) {
  if (q.Promotion != 0 && q.Piece != Pawn) return failure<Move>("only a pawn can promote");
  if (q.Promotion == King) return failure<Move>("a pawn promotes to Q, R, B or N");

  std::vector<Move> found;
  for (const Move& m : legal) {
    if (matches(b, q, m)) found.push_back(m);
  }
  if (found.empty()) {
    for (const Move& m : b.generatePseudoLegalMoves(color)) {
      if (matches(b, q, m) && (q.Promotion == 0 || m.Promotion == q.Promotion)) {
        return failure<Move>("illegal: the king would be in check");
      }
    }
    return failure<Move>(unreachable(b, color, q));
  }
  // Promotion: the letter picks one of the four moves; none given, or one
  // given where nothing promotes, is the player's slip, named as such.
  const bool promotes = found.front().Promotion != 0;
  if (promotes && q.Promotion == 0) {
    std::vector<std::string> options;
    for (const Move& m : found) options.push_back(sanOf(b, color, m, legal, false));
    return failure<Move>("promote to what? " + alternatives(options));
  }
  if (!promotes && q.Promotion != 0) {
    return failure<Move>("only a pawn reaching the last rank promotes");
  }
  if (promotes) {
    std::vector<Move> picked;
    for (const Move& m : found) {
      if (m.Promotion == q.Promotion) picked.push_back(m);
    }
    found = picked;
  }
  if (found.size() > 1) {
    // Listed from the a-file on, each file from the first rank up.
    std::sort(found.begin(), found.end(), [](const Move& x, const Move& y) {
      return x.From.Col != y.From.Col ? x.From.Col < y.From.Col : x.From.Row > y.From.Row;
    });
    std::vector<std::string> options;
    for (const Move& m : found) options.push_back(sanOf(b, color, m, legal, false));
    return failure<Move>("ambiguous: " + alternatives(options));
  }
  const Move& m = found.front();
  if (q.Capture && !isCapture(b, m)) {
    return failure<Move>("nothing to take on " + algebraic(m.To));
  }
  return {m, std::nullopt};
}

}  // namespace

std::string ToSAN(const Board& board, std::int64_t color, const Move& m) {
  const std::vector<Move> legal = board.generateLegalMoves(color);
  if (!contains(legal, m)) return MoveToAlgebraic(m);
  return sanOf(board, color, m, legal, true);
}

Expected<Move> ParseSAN(const Board& board, std::int64_t color, std::string_view text) {
  // 1. Trim ASCII blanks; the front ends have already split off the word.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return failure<Move>("empty move: type one such as e4, Nf3 or e2e4");
  for (const char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x7F) {
      return failure<Move>("not a move: moves are written in ASCII letters and digits" +
                           std::string(syntaxHint));
    }
  }
  // The text as a one-line message may show it: control characters as '?'.
  std::string shown(text);
  for (char& ch : shown) {
    if (static_cast<unsigned char>(ch) < 0x20) ch = '?';
  }

  // 2. Check, mate, the annotation marks and the "e.p." of an en passant
  //    capture, as older books write it, say nothing about which move it is.
  std::string_view s = text;
  if (s.size() > 4 && s.ends_with("e.p.")) {
    s.remove_suffix(4);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  }
  while (!s.empty() && (s.back() == '+' || s.back() == '#' || s.back() == '!' || s.back() == '?')) {
    s.remove_suffix(1);
  }
  const std::vector<Move> legal = board.generateLegalMoves(color);

  // 3. Castling, with letter O (either case) or digit zero.
  std::string castling;
  for (const char ch : s) castling += ch == 'o' || ch == '0' ? 'O' : ch;
  if (castling == "O-O") return castle(board, color, true, legal);
  if (castling == "O-O-O") return castle(board, color, false, legal);

  // 4. Coordinates, then SAN.
  if (Move m; readCoordinates(s, m)) return fromCoordinates(board, color, m, legal);
  SanQuery q;
  if (!readSan(s, q)) return failure<Move>("not a move: " + shown + std::string(syntaxHint));
  return fromSan(board, color, q, legal);
}

}  // namespace chess
