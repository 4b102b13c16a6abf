#!/usr/bin/env bash
# Compares two chess server binaries under the same load, in alternating
# rounds (A, B, A, B, ...), so that a shared machine's drift falls on both
# alike. Each round starts a fresh server pinned to its cores, runs chess-load
# against it with --pid, and ends it. Prints every round, then the medians of
# moves/s, the server's CPU per move and latency p50/p99, and the per-round
# ratio of CPU per move (B/A).
#
# usage: bench/ab.sh OLD_CHESS NEW_CHESS [ROUNDS] [chess-load options...]
#   ROUNDS   default 5
#   options  default --rooms 1000 --moves 100 (flat out); for the paced
#            figure: --rooms 1000 --moves 100 --rate 10
# chess-load comes from CHESS_LOAD (default build/chess-load). The servers run
# on SERVER_CORES (default 0,1), the tool on LOAD_CORES (default 2-7).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
bins=("$1" "$2")
shift 2
rounds=5
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  rounds=$1
  shift
fi
options=("$@")
[ ${#options[@]} -eq 0 ] && options=(--rooms 1000 --moves 100)
load=${CHESS_LOAD:-build/chess-load}
server_cores=${SERVER_CORES:-0,1}
load_cores=${LOAD_CORES:-2-7}
for b in "${bins[@]}" "$load"; do
  [ -x "$b" ] || { echo "not an executable: $b" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# One round: a fresh server, one chess-load run, the figures on one line.
round() {  # round NAME BINARY
  local port
  port=$(free_port)
  rm -f "$work/console"
  mkfifo "$work/console"
  taskset -c "$server_cores" "$2" server "127.0.0.1:$port" <"$work/console" >"$work/server.log" &
  server_pid=$!
  exec 9>"$work/console"
  local tries
  for tries in $(seq 100); do
    grep -q '^Listening on' "$work/server.log" && break
    sleep 0.05
  done
  taskset -c "$load_cores" "$load" "127.0.0.1:$port" --threads 4 --pid "$server_pid" \
    "${options[@]}" >"$work/out"
  echo quit >&9
  exec 9>&-
  wait "$server_pid" || true
  server_pid=
  awk -v name="$1" '
    /^moves\/s:/ { mps = $2 }
    /^latency:/ { p50 = $3; p99 = $6 }
    /us per move/ { match($0, /: [0-9.]+ us per move/); cpu = substr($0, RSTART + 2, RLENGTH - 14) }
    END { printf "%s %s %s %s %s\n", name, mps, cpu, p50, p99 }' "$work/out"
}

echo "A: ${bins[0]}"
echo "B: ${bins[1]}"
echo "chess-load ${options[*]}; servers on cores $server_cores, the tool on $load_cores"
printf '%-6s %-4s %10s %12s %10s %10s\n' round bin "moves/s" "CPU us/move" "p50 ms" "p99 ms"
for r in $(seq "$rounds"); do
  for i in 0 1; do
    name=$([ $i = 0 ] && echo A || echo B)
    line=$(round "$name" "${bins[$i]}")
    echo "$r $line" >>"$work/rounds"
    printf '%-6s %-4s %10s %12s %10s %10s\n' "$r" $line
  done
done

awk '
  function median(list, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (list[j] < list[i]) { t = list[i]; list[i] = list[j]; list[j] = t }
    return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
  }
  { k = $2; n[k]++; mps[k, n[k]] = $3; cpu[k, n[k]] = $4; p50[k, n[k]] = $5; p99[k, n[k]] = $6 }
  END {
    for (k = 1; k <= 2; k++) {
      name = k == 1 ? "A" : "B"
      for (i = 1; i <= n[name]; i++) { a[i] = mps[name, i]; b[i] = cpu[name, i]; c[i] = p50[name, i]; d[i] = p99[name, i] }
      m[name, 1] = median(a, n[name]); m[name, 2] = median(b, n[name]); m[name, 3] = median(c, n[name]); m[name, 4] = median(d, n[name])
      printf "median %s: %.0f moves/s, %.1f us CPU per move, p50 %.3f ms, p99 %.3f ms\n", name, m[name, 1], m[name, 2], m[name, 3], m[name, 4]
    }
    printf "B/A: moves/s %.2fx, CPU per move %.2fx, p50 %.2fx, p99 %.2fx\n", m["B", 1] / m["A", 1], m["B", 2] / m["A", 2], m["B", 3] / m["A", 3], m["B", 4] / m["A", 4]
    for (i = 1; i <= n["A"]; i++) r[i] = cpu["B", i] / cpu["A", i]
    line = "CPU per move B/A by round:"
    for (i = 1; i <= n["A"]; i++) line = line sprintf(" %.2f", r[i])
    printf "%s (median %.2f)\n", line, median(r, n["A"])
  }' "$work/rounds"
