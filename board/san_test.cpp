// Standard algebraic notation both ways: a table of real positions, the
// messages for what cannot be played, and a round trip through every legal
// move of the perft positions.
#include <gtest/gtest.h>

#include <set>

#include "board/board.h"
#include "board/test_util.h"

namespace chess {
namespace {

using testing::FromFEN;
using testing::M;

// Carries the colour beside the board because ToSAN, ParseSAN and generateLegalMoves all take the
// side to move as an argument of their own.
struct Side {
  Board board;
  std::int64_t color;
};

// White is to move here, which the refusals in the tables rest on: "e7e5" fails because e7 holds
// no white piece, before its legality is looked at.
constexpr std::string_view initial = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// Returns a value, so it cannot use ASSERT_TRUE, whose plain return needs a void function. A FEN
// that does not parse is recorded as a failure with its text, and the caller still goes on with
// whatever pos.Value holds.
Side FromFENWithSide(std::string_view fen) {
  const Expected<FenPosition> pos = ParseFEN(fen);
  EXPECT_TRUE(pos.ok()) << fen;
  return {pos.Value.board, pos.Value.SideToMove};
}

// Each move's SAN, and the SAN read back to the move.
TEST(SAN, BothWays) {
  // The three-queen rows cover each branch of the origin rule. With queens on a1, c1 and a3 all
  // reaching b2, a1 shares its file with a3 and its rank with c1, so it needs both: Qa1b2. The c1
  // queen has no rival on its file, so the file is enough: Qcb2. The a3 queen shares a file but no
  // rank, so the rank alone does: Q3b2.
  const struct {
    std::string_view what;
    std::string_view fen;
    // Coordinates, with a lower-case promotion letter where a pawn promotes (e7e8q). The move must
    // be legal in the row's position, since ToSAN answers an illegal one with its coordinates
    // instead of SAN.
    std::string_view move;
    // Serves as expected output and as input, so it must carry the "+" or "#" that ToSAN appends;
    // ParseSAN drops those marks before it reads the move.
    std::string_view san;
  } cases[] = {
      {"pawn advance", initial, "e2e4", "e4"},
      {"knight", initial, "g1f3", "Nf3"},
      {"by file", "4k3/8/8/8/8/5N2/8/1N2K3 w - - 0 1", "b1d2", "Nbd2"},
      {"by file, the other", "4k3/8/8/8/8/5N2/8/1N2K3 w - - 0 1", "f3d2", "Nfd2"},
      {"by rank", "4k3/8/8/R7/8/8/8/R3K3 w - - 0 1", "a1a3", "R1a3"},
      {"by rank, the other", "4k3/8/8/R7/8/8/8/R3K3 w - - 0 1", "a5a3", "R5a3"},
      {"by file and rank", "4k3/8/8/8/8/Q7/8/Q1Q1K3 w - - 0 1", "a1b2", "Qa1b2"},
      {"file enough beside both", "4k3/8/8/8/8/Q7/8/Q1Q1K3 w - - 0 1", "c1b2", "Qcb2"},
      {"rank enough beside both", "4k3/8/8/8/8/Q7/8/Q1Q1K3 w - - 0 1", "a3b2", "Q3b2"},
      // A pinned knight cannot go to d2, so the other needs no origin.
      {"a pinned rival does not count", "4k3/8/8/7K/8/5N2/8/1N1b4 w - - 0 1", "b1d2", "Nd2"},
      {"en passant", "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "e5d6", "exd6"},
      {"black en passant", "4k3/8/8/8/4Pp2/8/8/4K3 b - e3 0 1", "f4e3", "fxe3"},
      {"promotion", "k7/4P3/8/8/8/8/8/4K3 w - - 0 1", "e7e8q", "e8=Q+"},
      {"under-promotion taking, with check", "1r6/P2k4/8/8/8/8/8/4K3 w - - 0 1", "a7b8n",
       "axb8=N+"},
      {"black promotion", "4k3/8/8/8/8/8/p7/4K3 b - - 0 1", "a2a1r", "a1=R+"},
      {"pawn takes", "4k3/8/8/4B3/8/2n5/1P6/4K3 w - - 0 1", "b2c3", "bxc3"},
      {"bishop takes", "4k3/8/8/4B3/8/2n5/1P6/4K3 w - - 0 1", "e5c3", "Bxc3"},
      {"castling king side", "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1g1", "O-O"},
      {"castling queen side", "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1c1", "O-O-O"},
      {"black castles", "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", "e8c8", "O-O-O"},
      {"castling with check", "5k2/8/8/8/8/8/8/4K2R w K - 0 1", "e1g1", "O-O+"},
      {"long castling with check", "3k4/8/8/8/8/8/8/R3K3 w Q - 0 1", "e1c1", "O-O-O+"},
      {"mate", "rnbqkbnr/pppp1ppp/8/4p3/6P1/5P2/PPPPP2P/RNBQKBNR b KQkq g3 0 2", "d8h4", "Qh4#"},
      {"back-rank mate", "6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1", "a1a8", "Ra8#"},
      {"king takes", "4k3/8/8/8/8/8/3q4/4K3 w - - 0 1", "e1d2", "Kxd2"},
  };
  for (const auto& t : cases) {
    const Side s = FromFENWithSide(t.fen);
    const Move m = M(t.move);
    EXPECT_EQ(ToSAN(s.board, s.color, m), t.san) << t.what;
    // Reads the table's text rather than what ToSAN returned, so a mistake in the writer does not
    // also show up as one in the reader.
    const Expected<Move> back = ParseSAN(s.board, s.color, t.san);
    // Fatal, because the next line needs a value and the message needs an error to dereference. It
    // leaves the whole test, so later rows do not run after a failure here.
    ASSERT_TRUE(back.ok()) << t.what << ": " << back.Err->Message;
    EXPECT_EQ(back.Value, m) << t.what;
  }
}

// What a player may type for a move, and what each text is refused with.
TEST(SAN, ReadsWhatPlayersType) {
  // Knights on b1 and f3 both reach d2: "Nd2" is ambiguous, while a file, a rank or a full origin
  // singles one out.
  const std::string_view twoKnights = "4k3/8/8/8/8/5N2/8/1N2K3 w - - 0 1";
  // The pawn on b2 and the bishop on e5 can both take on c3, so only the case of the letter b
  // tells "bxc3" from "Bxc3".
  const std::string_view pawnOrBishop = "4k3/8/8/4B3/8/2n5/1P6/4K3 w - - 0 1";
  // The pawn on e7 has four legal moves to e8, one for each promotion piece, so a text without a
  // letter must be answered with the choices.
  const std::string_view promote = "k7/4P3/8/8/8/8/8/4K3 w - - 0 1";
  const std::string_view castles = "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1";
  // The rook on e7 pins the knight on e2 to its king. Its moves are pseudo-legal but not legal,
  // which is what selects the "king would be in check" message in both notations.
  const std::string_view pinned = "4k3/4r3/8/8/8/8/4N3/4K3 w - - 0 1";
  const struct {
    std::string_view fen;
    std::string_view input;
    std::string_view result;  // the move's coordinates, or the error message
  } cases[] = {
      {initial, "Nf3", "g1f3"},
      {initial, "nf3", "g1f3"},
      {initial, "Ng1f3", "g1f3"},
      {initial, "Ng1-f3", "g1f3"},
      {initial, "g1f3", "g1f3"},
      {initial, "G1F3", "g1f3"},
      {initial, "e2-e4", "e2e4"},
      {initial, "e4", "e2e4"},
      {initial, "e4!?", "e2e4"},
      {initial, " e4 ", "e2e4"},
      {initial, "Pe4", "e2e4"},
      {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "exd6 e.p.", "e5d6"},
      {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "exd6e.p.", "e5d6"},
      {castles, "O-O", "e1g1"},
      {castles, "0-0", "e1g1"},
      {castles, "o-o-o", "e1c1"},
      {castles, "0-0-0+", "e1c1"},
      {castles, "e1g1", "e1g1"},
      {castles, "Ke1g1", "e1g1"},
      {promote, "e8=Q", "e7e8q"},
      {promote, "e8Q", "e7e8q"},
      {promote, "e8q", "e7e8q"},
      {promote, "e8=N", "e7e8n"},
      {promote, "e7e8Q", "e7e8q"},
      {promote, "e7e8=r", "e7e8r"},
      {pawnOrBishop, "bxc3", "b2c3"},
      {pawnOrBishop, "bc3", "b2c3"},
      {pawnOrBishop, "Bxc3", "e5c3"},
      {pawnOrBishop, "Bc3", "e5c3"},
      {pawnOrBishop, "b2xc3", "b2c3"},
      {pawnOrBishop, "xc3", "b2c3"},
      {pawnOrBishop, "Pxc3", "b2c3"},
      {initial, "Pxe3", "no pawn can take on e3"},
      {twoKnights, "Nbd2", "b1d2"},
      // A capital file letter with a small one is SAN, not coordinates.
      {"4k3/8/8/8/8/2B5/8/2B1K3 w - - 0 1", "B3d2", "c3d2"},
      {"4k3/8/8/8/8/2B5/8/2B1K3 w - - 0 1", "B1d2", "c1d2"},
      {"4k3/8/8/8/8/2B5/8/2B1K3 w - - 0 1", "Bd2", "ambiguous: B1d2 or B3d2"},
      {twoKnights, "N1d2", "b1d2"},
      {twoKnights, "Nb1d2", "b1d2"},

      {initial, "", "empty move: type one such as e4, Nf3 or e2e4"},
      {initial, "xyzzy", "not a move: xyzzy (try e4, Nf3, exd5, O-O, e8=Q or e2e4)"},
      {initial, "help", "not a move: help (try e4, Nf3, exd5, O-O, e8=Q or e2e4)"},
      {initial, "Nf3\t\x01", "not a move: Nf3?? (try e4, Nf3, exd5, O-O, e8=Q or e2e4)"},
      {initial,
       "\xC3\xA9"
       "2\xC3\xA9"
       "4",
       "not a move: moves are written in ASCII letters and digits "
       "(try e4, Nf3, exd5, O-O, e8=Q or e2e4)"},
      {initial, "Nf4", "no knight can reach f4"},
      {initial, "Nxf3", "nothing to take on f3"},
      {initial, "Ra3", "no rook can reach a3"},
      {initial, "Ke2", "the king cannot reach e2"},
      {initial, "e5", "no pawn can reach e5"},
      {initial, "exd5", "no pawn on the e-file can take on d5"},
      {initial, "Bb5", "no bishop can reach b5"},
      {initial, "e7e5", "no white piece on e7"},
      {initial, "e3e4", "no white piece on e3"},
      {initial, "e2e5", "illegal: the pawn on e2 cannot go to e5"},
      {initial, "O-O", "cannot castle king side: f1 is not empty"},
      {initial, "e1g1", "cannot castle king side: f1 is not empty"},
      {initial, "O-O-O", "cannot castle queen side: d1 is not empty"},
      {"4k3/8/8/8/8/8/8/R3K2R w Q - 0 1", "O-O",
       "cannot castle king side: the king or that rook has moved"},
      {"4k3/8/8/8/8/8/4r3/R3K2R w KQ - 0 1", "O-O", "cannot castle out of check"},
      {"4kr2/8/8/8/8/8/8/R3K2R w KQ - 0 1", "O-O", "cannot castle king side: f1 is attacked"},
      {"2r1k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", "O-O-O", "cannot castle queen side: c1 is attacked"},
      {"Qqk5/8/8/8/8/8/8/4K3 b - - 0 1", "O-O",
       "cannot castle king side: the king or that rook has moved"},
      {twoKnights, "Nd2", "ambiguous: Nbd2 or Nfd2"},
      {"4k3/8/8/8/8/Q7/8/Q1Q1K3 w - - 0 1", "Qb2", "ambiguous: Qa1b2, Q3b2 or Qcb2"},
      {"4k3/8/8/8/8/Q7/8/Q1Q1K3 w - - 0 1", "Qab2", "ambiguous: Qa1b2 or Q3b2"},
      {"4k3/8/8/8/8/Q7/8/Q1Q1K3 w - - 0 1", "Qa1b2", "a1b2"},
      {pinned, "Nc3", "illegal: the king would be in check"},
      {pinned, "e2c3", "illegal: the king would be in check"},
      {"4k3/8/8/8/8/8/3r4/4K3 w - - 0 1", "Ke2", "illegal: the king would be in check"},
      {promote, "e8", "promote to what? e8=Q, e8=R, e8=B or e8=N"},
      {promote, "e7e8", "promote to what? e7e8q, e7e8r, e7e8b or e7e8n"},
      {promote, "e8=K", "a pawn promotes to Q, R, B or N"},
      {promote, "e7e8k", "a pawn promotes to q, r, b or n"},
      {promote, "Ke2=Q", "only a pawn can promote"},
      {"4k3/8/8/8/8/8/4P3/4K3 w - - 0 1", "e4=Q", "only a pawn reaching the last rank promotes"},
      {"4k3/8/8/8/8/8/4P3/4K3 w - - 0 1", "e2e4q", "only a pawn reaching the last rank promotes"},
      {"4k3/8/8/8/8/3b4/1P6/4K3 w - - 0 1", "bxc3", "no pawn on the b-file can take on c3"},
      {"4k3/8/8/8/1P6/8/8/B3K3 w - - 0 1", "bc3",
       "no pawn on the b-file can take on c3 (a bishop is a capital B: Bc3)"},
      {"4k3/8/8/8/8/2p5/8/B3K3 w - - 0 1", "bxc3", "White has no pawn"},
      {"4k3/8/8/8/8/8/8/4K3 w - - 0 1", "Qd4", "White has no queen"},
  };
  for (const auto& t : cases) {
    const Side s = FromFENWithSide(t.fen);
    const Expected<Move> got = ParseSAN(s.board, s.color, t.input);
    // Folds both outcomes into one string for a single comparison. Err is read only when there is
    // no move, and a text wrongly accepted shows up as the move it was taken for. Messages are
    // compared whole, so rewording one in the parser means changing its rows here.
    const std::string result = got.ok() ? MoveToAlgebraic(got.Value) : got.Err->Message;
    EXPECT_EQ(result, t.result) << t.fen << " / " << t.input;
  }
}

// Every legal move, two plies deep from each perft position: its SAN is
// unique in its position and reads back to the same move, and the SAN of the
// move a SAN text gives is that text.
TEST(SAN, RoundTripThroughThePerftPositions) {
  // The list type is spelled out because `initial` is a string_view and the others are string
  // literals, from which a bare braced list could not deduce one element type.
  for (const std::string_view fen : std::initializer_list<std::string_view>{
           initial,
           "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
           "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
           "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
           "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
           "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10",
       }) {
    const Side root = FromFENWithSide(fen);
    // Runs on across the root and all its children. For the initial position it ends at 420: 20
    // moves at the root and 20 replies to each of them.
    std::int64_t checked = 0;
    // Returns nothing, as ASSERT_TRUE inside it requires. A fatal failure ends only the current
    // call, so the remaining child positions are still checked.
    const auto checkAll = [&](const Board& b, std::int64_t color) {
      // Made afresh for each position, since the same SAN may well recur in another: "e5" is a
      // reply to both e4 and d4.
      std::set<std::string> seen;
      for (const Move& m : b.generateLegalMoves(color)) {
        const std::string san = ToSAN(b, color, m);
        // insert gives false in `second` when the text is already there, as it would be if two
        // knights' moves were both written Nd2.
        EXPECT_TRUE(seen.insert(san).second) << fen << ": " << san << " twice";
        const Expected<Move> back = ParseSAN(b, color, san);
        ASSERT_TRUE(back.ok()) << fen << ": " << san << ": " << back.Err->Message;
        // Uniqueness alone would miss swapped origins: Nbd2 and Nfd2 exchanged are still two
        // different texts, but each reads back to the other knight's move.
        EXPECT_EQ(back.Value, m) << fen << ": " << san;
        ++checked;
      }
    };
    checkAll(root.board, root.color);
    for (const Move& m : root.board.generateLegalMoves(root.color)) {
      // Each root move is played on its own copy, so every child is exactly one move away from the
      // root position.
      Board child = root.board.ScratchCopy();
      child.applyMove(m);
      checkAll(child, Opponent(root.color));
    }
    // Without this, a move generator that returned nothing would leave every loop empty and the
    // test would pass having compared nothing.
    EXPECT_GT(checked, 0) << fen;
  }
}

}  // namespace
}  // namespace chess
