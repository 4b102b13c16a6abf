#!/usr/bin/env bash
# The strength of the computer's levels on Stockfish 15.1's UCI_Elo scale, as
# the README's table gives it (chess-match, games in parallel):
#   default  the default opponent of `chess play` (the fixed 3-ply search,
#            about 900 on that scale) against the weak levels, which sit below
#            Stockfish's floor of 1350: they are placed from it;
#   chain    each level against the one below it;
#   sfNNNN   each level from 4 up against Stockfish at the UCI_Elo nearest
#            to its own;
#   top100   the full engine at 100 ms a move against UCI_Elo 2200.
#
# Stockfish always gets `go movetime 100`; a level gets its own time cap as
# its move time (N:MS), so that its node or depth budget decides and the cap
# binds only on an overloaded machine. A reply later than its budget by more
# than --margin (1 s here: on a shared machine even Stockfish overruns 100 ms
# now and then) loses on time; the reply times are reported beside the score.
#
# usage: bench/levels.sh [BUILD_DIR] [CONCURRENCY] [OUT_DIR] [RUN...]
#   BUILD_DIR    holds chess and chess-match (default: build)
#   CONCURRENCY  games at once (default 3)
#   OUT_DIR      where each run's report and PGN go (default: a new temporary
#                directory, printed first)
#   RUN          only these runs, by name (default: all; e.g. sf1350 chain)
# Exit status 1 when a run fails to start or an engine made an illegal move,
# failed or broke the protocol; the figures themselves are reported, not judged.
set -euo pipefail
build=${1:-build}
jobs=${2:-3}
out=${3:-$(mktemp -d)}
shift $(($# < 3 ? $# : 3))
only=" $* "
mkdir -p "$out"
echo "levels: reports and games in $out"
caps=(0 300 300 300 300 300 400 500 500 700 1000)  # the time caps of the level table in ai/engine.cpp, ms
level() { echo "$1:${caps[$1]}"; }
status=0
run() {
  local name=$1
  shift
  if [[ "$only" != "  " && "$only" != *" $name "* ]]; then return; fi
  echo "== $name: chess-match $*"
  if ! "$build/chess-match" "$@" --concurrency "$jobs" --margin 1000 --quiet \
      --pgn "$out/$name.pgn" | tee "$out/$name.txt"; then
    status=1
  fi
}
default="name=default,cmd=$build/chess,arg=uci,opt.DefaultOpponent=true,movetime=100"
run default --engine "$default" --level "$(level 1),$(level 2),$(level 3)" --games 100
chain=$(level 1)
for l in 2 3 4 5 6 7 8 9 10; do chain+=",$(level "$l")"; done
run chain --chain --level "$chain" --games 100
# Each level against the Stockfish setting nearest to it, 100 games.
anchors=(0 0 0 0 1350 1450 1650 1800 2000 2250 2300)
for l in 4 5 6 7 8 9 10; do
  run "sf${anchors[$l]}-level$l" --stockfish "${anchors[$l]}" --level "$(level "$l")" --games 100 --movetime 100
done
run top100 --level 10 --stockfish 2200 --games 200 --movetime 100
# Faults of any kind but the clock's fail the script (a loss on time is a
# figure: the margin above says how it is judged).
if grep -E "illegal moves [1-9]|failures [1-9]|protocol faults [1-9]" "$out"/*.txt; then status=1; fi
exit $status
