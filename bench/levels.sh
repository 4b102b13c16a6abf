#!/usr/bin/env bash
# The strength of the computer's levels on Stockfish 15.1's UCI_Elo scale, as
# the README's table gives it: each level against Stockfish at a UCI_Elo near
# its own, each level against the one below it, and the top level at 100 ms a
# move against UCI_Elo 2200 (chess-match, games in parallel).
#
# Stockfish always gets `go movetime 100`; a level gets its own time cap as
# its move time (N:MS), so that its node or depth budget decides and the cap
# binds only on an overloaded machine. A reply later than its budget by more
# than --margin (1 s here: on a shared machine even Stockfish overruns 100 ms
# now and then) loses on time; the reply times are reported beside the score.
#
# usage: bench/levels.sh [BUILD_DIR] [CONCURRENCY] [OUT_DIR]
#   BUILD_DIR    holds chess and chess-match (default: build)
#   CONCURRENCY  games at once (default 6)
#   OUT_DIR      where each run's report and PGN go (default: a new temporary
#                directory, printed first)
# Exit status 1 when a run fails to start or an engine made an illegal move,
# failed or broke the protocol; the figures themselves are reported, not judged.
set -euo pipefail
build=${1:-build}
jobs=${2:-6}
out=${3:-$(mktemp -d)}
mkdir -p "$out"
echo "levels: reports and games in $out"
caps=(0 200 300 300 300 400 500 500 500 700 1000)  # the time caps of the level table in ai/engine.cpp, ms
level() { echo "$1:${caps[$1]}"; }
status=0
run() {
  local name=$1
  shift
  echo "== $name: chess-match $*"
  if ! "$build/chess-match" "$@" --concurrency "$jobs" --margin 1000 --quiet \
      --pgn "$out/$name.pgn" | tee "$out/$name.txt"; then
    status=1
  fi
}
chain=$(level 1)
for l in 2 3 4 5 6 7 8 9 10; do chain+=",$(level "$l")"; done
run chain --chain --level "$chain" --games 60
run sf1350 --stockfish 1350 --level "$(level 3),$(level 4),$(level 5)" --games 40 --movetime 100
run sf1700 --stockfish 1700 --level "$(level 6),$(level 7)" --games 40 --movetime 100
run sf2000 --stockfish 2000 --level "$(level 8),$(level 9)" --games 40 --movetime 100
run sf2200 --stockfish 2200 --level "$(level 10)" --games 40 --movetime 100
run top100 --level 10 --stockfish 2200 --games 200 --movetime 100
# Faults of any kind but the clock's fail the script (a loss on time is a
# figure: the margin above says how it is judged).
if grep -E "illegal moves [1-9]|failures [1-9]|protocol faults [1-9]" "$out"/*.txt; then status=1; fi
exit $status
