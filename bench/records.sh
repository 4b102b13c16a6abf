#!/usr/bin/env bash
# Game records under load, on this machine:
#   1. a server with --record plays ROOMS games (chess-load, MOVES plies each,
#      then White's QUIT and the server's close), is killed with SIGKILL the
#      moment the tool has seen every room closed, and the file must hold every
#      record, each read without a diagnostic by Debian's pgn-extract;
#   2. the cost: chess-load's wall time for the same games with and without
#      --record, in alternating rounds (medians and their ratio).
#
# usage: bench/records.sh [BUILD_DIR] [--quick]
#   BUILD_DIR  holds chess and chess-load (default: build)
#   --quick    100 games and one round of each: checks that everything runs
# Environment: ROOMS (default 1000), MOVES (default 40), ROUNDS (default 5).
# Exit status 1 when a record is missing or pgn-extract finds fault.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
rooms=${ROOMS:-1000}
moves=${MOVES:-40}
rounds=${ROUNDS:-5}
if [ "${2:-}" = "--quick" ]; then rooms=100; rounds=1; fi
chess=$build/chess
load=$build/chess-load
pgn_extract=$(command -v pgn-extract || echo /usr/games/pgn-extract)
for program in "$chess" "$load" "$pgn_extract"; do
  if [ ! -x "$program" ]; then echo "missing: $program"; exit 1; fi
done
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/chess-records-bench-XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -9 "$server_pid" 2>/dev/null || true; fi
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts `chess server` on a free port with the given options; its console
# input is a pipe held open on descriptor 3, so it runs until killed.
start_server() {
  rm -f "$work/in"
  mkfifo "$work/in"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$chess" server "127.0.0.1:$port" "$@" <"$work/in" >"$work/console" &
  server_pid=$!
  exec 3>"$work/in"
  for _ in $(seq 100); do
    grep -q "Type 'status'" "$work/console" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "the server did not start:"; cat "$work/console"; exit 1
}

stop_server() {
  kill -9 "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  exec 3>&-
}

# chess-load's wall time in seconds for the games; fails when a game did.
play() {
  local start end
  start=$(date +%s.%N)
  if ! "$load" "127.0.0.1:$port" --rooms "$rooms" --moves "$moves" >"$work/load" 2>&1; then
    echo "chess-load failed:"; tail -5 "$work/load"; exit 1
  fi
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

# 1. Every game, then SIGKILL at once.
mkdir -p "$work/records"
start_server --record "$work/records"
play >/dev/null
stop_server
file=$work/records/games.pgn
written=$(grep -c '^\[Event ' "$file" || true)
"$pgn_extract" -s -l "$work/pgn-log" -o "$work/pgn-out" "$file" 2>/dev/null || true
read_back=$(grep -c '^\[Event ' "$work/pgn-out" || true)
diagnostics=$(wc -l <"$work/pgn-log")
echo "records: $rooms games ended, SIGKILL; $written records in the file, $read_back read back by pgn-extract, $diagnostics lines of diagnostics"
status=0
if [ "$written" -ne "$rooms" ] || [ "$read_back" -ne "$rooms" ] || [ "$diagnostics" -ne 0 ]; then
  head -5 "$work/pgn-log"
  status=1
fi

# 2. The cost, in alternating rounds.
with=()
without=()
for _ in $(seq "$rounds"); do
  rm -rf "$work/records"; mkdir -p "$work/records"
  start_server --record "$work/records"
  with+=("$(play)")
  stop_server
  start_server
  without+=("$(play)")
  stop_server
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
mw=$(median "${with[@]}")
mo=$(median "${without[@]}")
echo "cost: $rooms games of $moves plies, median of $rounds rounds: ${mw} s with --record, ${mo} s without, ratio $(echo "scale=3; $mw / $mo" | bc)"
exit $status
