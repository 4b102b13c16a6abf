// The draw rules and the game record: repetition, the fifty-move rule,
// insufficient material, the order of outcomes, move lists and undo.
#include <gtest/gtest.h>

#include "game/game.h"

namespace chess {
namespace {

FenPosition Fen(std::string_view text) {
  Expected<FenPosition> pos = ParseFEN(text);
  EXPECT_TRUE(pos.ok()) << text;
  return pos.Value;
}

// Plays `moves` (SAN or coordinates) on `r`; each must be accepted.
void PlayAll(GameRecord& r, std::initializer_list<std::string_view> moves) {
  for (const std::string_view m : moves) {
    const Expected<std::string> san = r.PlayText(m);
    ASSERT_TRUE(san.ok()) << m << ": " << san.Err->Message;
  }
}

TEST(InsufficientMaterial, WhichEndingsCannotBeMated) {
  const struct {
    std::string_view what;
    std::string_view fen;
    bool dead;
  } cases[] = {
      {"K v K", "4k3/8/8/8/8/8/8/4K3 w - - 0 1", true},
      {"K+N v K", "4k3/8/8/8/8/8/8/4KN2 w - - 0 1", true},
      {"K v K+B", "4k3/8/2b5/8/8/8/8/4K3 w - - 0 1", true},
      {"K+B v K+B, both on light squares", "4k3/8/8/8/2b5/8/8/4KB2 w - - 0 1", true},
      {"K+B+B v K, both on dark squares", "4k3/8/8/8/8/8/3B4/2B1K3 w - - 0 1", true},
      {"K+B+B v K, one on each colour", "4k3/8/8/8/8/8/8/2B1KB2 w - - 0 1", false},
      {"K+B+B v K+B, all on light squares", "4k3/8/8/8/2b5/8/6B1/4KB2 w - - 0 1", true},
      {"K+B v K+B, opposite colours", "4k3/8/8/8/3b4/8/8/4KB2 w - - 0 1", false},
      {"K+N v K+N", "4k3/8/8/3n4/8/8/8/4KN2 w - - 0 1", false},
      {"K+B v K+N", "4k3/8/8/3n4/8/8/8/4KB2 w - - 0 1", false},
      {"K+N+N v K", "4k3/8/8/8/8/8/8/3NKN2 w - - 0 1", false},
      {"K+P v K", "4k3/8/8/8/8/8/4P3/4K3 w - - 0 1", false},
      {"K+R v K", "4k3/8/8/8/8/8/8/4KR2 w - - 0 1", false},
      {"K+Q v K", "4k3/8/8/8/8/8/8/3QK3 w - - 0 1", false},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(InsufficientMaterial(Fen(t.fen).board), t.dead) << t.what;
  }
}

// The square a pawn skipped is part of the position only while a pawn can
// take there: after 1. e4 nothing can, so the position is the one reached by
// e3-e4 in two steps; with a black pawn on d4 it differs.
TEST(PositionKey, EnPassantOnlyWhenACaptureIsPossible) {
  const FenPosition noTaker = Fen("4k3/8/8/8/4P3/8/8/4K3 b - e3 0 1");
  const FenPosition plain = Fen("4k3/8/8/8/4P3/8/8/4K3 b - - 0 1");
  EXPECT_EQ(KeyOf(noTaker.board, Black), KeyOf(plain.board, Black));
  const FenPosition taker = Fen("4k3/8/8/8/3pP3/8/8/4K3 b - e3 0 1");
  const FenPosition takerPlain = Fen("4k3/8/8/8/3pP3/8/8/4K3 b - - 0 1");
  EXPECT_NE(KeyOf(taker.board, Black), KeyOf(takerPlain.board, Black));
  // A capture that would leave the king in check is not possible either.
  const FenPosition pinned = Fen("8/8/8/8/k2pP2R/8/8/4K3 b - e3 0 1");
  const FenPosition pinnedPlain = Fen("8/8/8/8/k2pP2R/8/8/4K3 b - - 0 1");
  EXPECT_EQ(KeyOf(pinned.board, Black), KeyOf(pinnedPlain.board, Black));
  // The side to move and the castling rights count.
  EXPECT_NE(KeyOf(plain.board, Black), KeyOf(plain.board, White));
  const FenPosition noQueenSide = Fen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w Kkq - 0 1");
  EXPECT_NE(KeyOf(NewBoard(), White), KeyOf(noQueenSide.board, White));
}

TEST(Draws, ThreefoldRepetition) {
  GameRecord r = NewGameRecord();
  PlayAll(r, {"Nf3", "Nf6", "Ng1", "Ng8", "Nf3", "Nf6", "Ng1"});
  // Black to move after 4. Ng1, as after 2. Ng1.
  EXPECT_EQ(r.Draws.Repetitions(), 2);
  EXPECT_EQ(r.Outcome().Reason, Termination::None);
  PlayAll(r, {"Ng8"});
  EXPECT_EQ(r.Draws.Repetitions(), 3);
  EXPECT_EQ(r.Outcome().Result, Draw);
  EXPECT_EQ(r.Outcome().Reason, Termination::ThreefoldRepetition);
  // Taken back, the position has stood twice.
  ASSERT_TRUE(r.Undo());
  EXPECT_EQ(r.Outcome().Reason, Termination::None);
}

// Castling rights are part of the position: the king's walk e1-e2-e1 makes the
// position after it a new one, even with every piece back home.
TEST(Draws, LostCastlingRightsMakeANewPosition) {
  GameRecord r = NewGameRecord(Fen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1"));
  PlayAll(r, {"Ke2", "Ke7", "Ke1", "Ke8", "Ke2", "Ke7", "Ke1", "Ke8"});
  EXPECT_EQ(r.Draws.Repetitions(), 2);
  PlayAll(r, {"Ke2", "Ke7", "Ke1", "Ke8"});
  EXPECT_EQ(r.Outcome().Reason, Termination::ThreefoldRepetition);
}

TEST(Draws, FiftyMoveRule) {
  // The hundredth quiet ply draws...
  GameRecord r = NewGameRecord(Fen("4k3/8/8/8/8/8/4P3/R3K3 w - - 99 80"));
  EXPECT_EQ(r.Draws.HalfMoveClock(), 99);
  PlayAll(r, {"Ra2"});
  EXPECT_EQ(r.Outcome().Reason, Termination::FiftyMoveRule);
  EXPECT_EQ(r.Outcome().Result, Draw);
  // ...a pawn move instead sets the clock back...
  ASSERT_TRUE(r.Undo());
  PlayAll(r, {"e4"});
  EXPECT_EQ(r.Draws.HalfMoveClock(), 0);
  EXPECT_EQ(r.Outcome().Reason, Termination::None);
  // ...and a mate on the hundredth ply wins.
  GameRecord mate = NewGameRecord(Fen("6k1/5ppp/8/8/8/8/8/R5K1 w - - 99 80"));
  PlayAll(mate, {"Ra8#"});
  EXPECT_EQ(mate.Outcome().Result, WhiteWins);
  EXPECT_EQ(mate.Outcome().Reason, Termination::Checkmate);
  // A capture also sets the clock back.
  GameRecord take = NewGameRecord(Fen("4k3/8/8/8/8/8/r7/R3K3 w - - 99 80"));
  PlayAll(take, {"Rxa2"});
  EXPECT_EQ(take.Draws.HalfMoveClock(), 0);
  EXPECT_EQ(take.Outcome().Reason, Termination::None);
}

TEST(Draws, OutcomesInOrder) {
  const struct {
    std::string_view fen;
    GameResult result;
    Termination reason;
  } cases[] = {
      {"R5k1/5ppp/8/8/8/8/8/6K1 b - - 0 1", WhiteWins, Termination::Checkmate},
      {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", Draw, Termination::Stalemate},
      {"k7/8/8/8/8/8/8/K7 w - - 0 1", Draw, Termination::InsufficientMaterial},
      {"k7/8/8/8/8/8/8/KR6 w - - 100 90", Draw, Termination::FiftyMoveRule},
      {"k7/8/8/8/8/8/8/KR6 w - - 0 1", GameOngoing, Termination::None},
  };
  for (const auto& t : cases) {
    const GameRecord r = NewGameRecord(Fen(t.fen));
    EXPECT_EQ(r.Outcome().Result, t.result) << t.fen;
    EXPECT_EQ(r.Outcome().Reason, t.reason) << t.fen;
  }
  EXPECT_EQ(TerminationText(Termination::FiftyMoveRule), "the fifty-move rule");
}

TEST(GameRecord, MovesNumbersAndUndo) {
  GameRecord r = NewGameRecord();
  PlayAll(r, {"e4", "e5", "Nf3", "Nc6", "Bb5", "a6", "Bxc6", "dxc6", "O-O"});
  EXPECT_EQ(r.MoveList(), "1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 4. Bxc6 dxc6 5. O-O");
  EXPECT_EQ(r.FEN(), "r1bqkbnr/1pp2ppp/p1p5/4p3/4P3/5N2/PPPP1PPP/RNBQ1RK1 b kq - 1 5");
  EXPECT_EQ(r.Turn(), Black);
  EXPECT_EQ(r.FullMoveNumber(), 5);
  ASSERT_TRUE(r.Undo());
  ASSERT_TRUE(r.Undo());
  EXPECT_EQ(r.MoveList(), "1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 4. Bxc6");
  EXPECT_EQ(r.FEN(), "r1bqkbnr/1ppp1ppp/p1B5/4p3/4P3/5N2/PPPP1PPP/RNBQK2R b KQkq - 0 4");

  const Expected<std::string> bad = r.Play(Move{{6, 4}, {3, 4}, 0});
  EXPECT_EQ(bad.Err->Message, "illegal move: e2e5");
  EXPECT_EQ(r.PlayText("Nf3").Err->Message, "no knight can reach f3");
  EXPECT_EQ(r.Moves.size(), 7u);

  // From a position with Black to move, numbered from its move number.
  GameRecord b = NewGameRecord(Fen("4k3/8/8/8/8/8/4P3/4K3 b - - 3 12"));
  EXPECT_EQ(b.MoveList(), "");
  PlayAll(b, {"Kd7", "e4", "Ke6"});
  EXPECT_EQ(b.MoveList(), "12... Kd7 13. e4 Ke6");
  EXPECT_EQ(b.FEN(), "8/8/4k3/8/4P3/8/8/4K3 w - - 1 14");
  while (b.Undo()) {
  }
  EXPECT_EQ(b.FEN(), "4k3/8/8/8/8/8/4P3/4K3 b - - 3 12");
}

}  // namespace
}  // namespace chess
