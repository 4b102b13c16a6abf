// A fixed suite of positions for the computer opponent: openings, tactical
// middlegames with many captures, and endgames. The benchmark times the search
// on them and the tests pin the move chosen in each, so that no change to move
// order or search goes unnoticed.
#pragma once

#include <array>
#include <string_view>

namespace chess::suite {

struct SuitePosition {
  std::string_view name;
  std::string_view fen;
};

inline constexpr std::array<SuitePosition, 22> positions = {{
    {"start", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"},
    {"after-e4", "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1"},
    {"italian", "r1bqkbnr/pppp1ppp/2n5/4p3/2B1P3/5N2/PPPP1PPP/RNBQK2R b KQkq - 3 3"},
    {"sicilian", "rnbqkbnr/pp1ppppp/8/2p5/4P3/5N2/PPPP1PPP/RNBQKB1R b KQkq - 1 2"},
    {"queens-gambit", "rnbqkbnr/ppp1pppp/8/3p4/2PP4/8/PP2PPPP/RNBQKBNR b KQkq c3 0 2"},
    {"ruy-lopez", "r1bqkbnr/pppp1ppp/2n5/1B2p3/4P3/5N2/PPPP1PPP/RNBQK2R b KQkq - 3 3"},
    {"kiwipete-w", "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1"},
    {"kiwipete-b", "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R b KQkq - 0 1"},
    {"promotions", "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1"},
    {"forks", "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8"},
    {"symmetric-w", "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10"},
    {"symmetric-b", "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 b - - 0 10"},
    {"knight-sac", "2rr3k/pp3pp1/1nnqbN1p/3pN3/2pP4/2P3Q1/PPB4P/R4RK1 w - - 0 1"},
    {"open-king", "r1bq2rk/pp3pbp/2p1p1pB/3P3P/2PN4/8/PPP2PP1/2KR3R w - - 0 1"},
    {"rook-lift", "5rk1/1ppb3p/p1pb4/6q1/3P1p1r/2P1R2P/PP1BQ1P1/5RKN w - - 0 1"},
    {"sicilian-pin", "r1bqkb1r/pp3ppp/2np1n2/4p1B1/3NP3/2N5/PPP2PPP/R2QKB1R w KQkq - 0 7"},
    {"rook-ending", "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1"},
    {"king-pawn", "8/8/8/4k3/8/8/4P3/4K3 w - - 0 1"},
    {"queen-mates", "8/5k2/8/8/8/8/1Q6/4K3 w - - 0 1"},
    {"back-rank-w", "6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1"},
    {"back-rank-b", "r5k1/5ppp/8/8/8/8/5PPP/6K1 b - - 0 1"},
    {"pawn-race", "8/p7/1p6/2p5/3k4/8/5PPP/6K1 w - - 0 1"},
}};

}  // namespace chess::suite
