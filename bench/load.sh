#!/usr/bin/env bash
# Measures the chess server under load with chess-load, on this machine:
#   1. moves per second, 1,000 rooms playing flat out (again with --spin: the
#      tool's threads poll, so the server's writes need not wake them, which
#      over loopback the server pays for and with remote players does not);
#   2. latency, 1,000 rooms paced at 10 moves per second each;
#   3. 10,000 rooms (20,000 connections) held at once, every game completed, or
#      as many as the open-file limit lets both processes hold (each end needs
#      a descriptor per connection, plus a few dozen of its own);
#   4. resident memory per idle lobby connection (19,000 that never send HELLO);
#   5. resident memory per idle room (9,500 rooms matched, no move played);
#   6. per move, the server's system calls, mutex locks and allocations,
#      counted (not timed, so the same on a busy machine): a run of 1,000
#      rooms x 300 moves minus one of no moves, through perf's tracepoints and
#      uprobes on libc's malloc and pthread_mutex_lock (needs perf and root;
#      left out otherwise); and the same at low load, 10 rooms x 10 moves/s,
#      where the cost is what the threads' wake-ups add: system calls, futex
#      calls and context switches per move.
# SERVER_OPTIONS: more words for "chess server" (e.g. "--clock 5+0"), to
# measure what an option costs; none by default.
# The server runs on two cores (SERVER_CORES, default 0,1), the tool on the
# others (LOAD_CORES). Each memory figure gets a fresh server.
#
# usage: bench/load.sh [BUILD_DIR] [--quick]
#   BUILD_DIR  holds chess and chess-load (default: build)
#   --quick    small sizes: checks that everything runs, measures nothing useful,
#              and judges no figure against the targets of the full sizes
# Exit status 1 when a run fails (a wrong byte, a game not completed, a server
# that does not start); missed targets are reported, not failed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
quick=0
[ "${2:-}" = "--quick" ] && quick=1
chess=$build/chess
load=$build/chess-load
if [ ! -x "$chess" ] || [ ! -x "$load" ]; then
  echo "build first: cmake --build $build --target chess chess-load"
  exit 1
fi

ulimit -n "$(ulimit -Hn)"
cores=$(nproc)
server_cores=${SERVER_CORES:-0,1}
load_cores=${LOAD_CORES:-2-$((cores - 1))}
pin_server=(taskset -c "$server_cores")
pin_load=(taskset -c "$load_cores")
if [ "$cores" -lt 4 ]; then
  placement="not pinned: only $cores cores"
  pin_server=()
  pin_load=()
else
  # The cores a pinned process really gets: the kernel keeps only those of
  # the list that this process may use (a cpuset or a container can allow
  # fewer, or others, than 0..nproc-1), so ask a pinned process itself.
  pinned() { "$@" sh -c 'taskset -cp $$' 2>/dev/null | sed 's/.*: //'; }
  server_got=$(pinned "${pin_server[@]}" || true)
  load_got=$(pinned "${pin_load[@]}" || true)
  if [ -z "$server_got" ] || [ -z "$load_got" ]; then
    echo "cannot pin to SERVER_CORES=$server_cores and LOAD_CORES=$load_cores here" \
      "(this process may use cores $(taskset -cp $$ | sed 's/.*: //'))"
    exit 1
  fi
  placement="chess server on cores $server_got, chess-load on cores $load_got"
  placement+=" (SERVER_CORES=$server_cores, LOAD_CORES=$load_cores)"
fi

if [ "$quick" = 1 ]; then
  flat=(--rooms 50 --moves 20)
  paced=(--rooms 50 --moves 10 --rate 10)
  many=(--rooms 200 --moves 10)
  lobby=(--lobby 500 --hold 0.5)
  idle=(--rooms 250 --moves 0 --hold 0.5)
  counted=(--rooms 50 --moves 20)
  low=(--rooms 10 --moves 10 --rate 10)
else
  flat=(--rooms 1000 --moves 300)
  paced=(--rooms 1000 --moves 100 --rate 10)
  many_rooms=10000
  hard=$(ulimit -Hn)
  if [ "$hard" != unlimited ] && [ $(((hard - 30) / 2)) -lt "$many_rooms" ]; then
    many_rooms=$(((hard - 30) / 2))
  fi
  many=(--rooms "$many_rooms" --moves 40)
  lobby=(--lobby 19000 --hold 3)
  idle=(--rooms 9500 --moves 0 --hold 3)
  counted=(--rooms 1000 --moves 300)
  low=(--rooms 10 --moves 100 --rate 10)
fi
threads=(--threads 4)

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  if [ -n "${probes:-}" ]; then perf probe -q --del 'probe_libc:chess_load_*' 2>/dev/null || true; fi
}
trap cleanup EXIT

# A port nothing listens on now.
free_port() {
  local p
  for p in $(shuf -i 20000-32000 -n 100); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  echo "no free port found" >&2
  return 1
}

# Starts the server with its console on a fifo (kept open on descriptor 9, so
# the console does not see the end of its input), and waits for its banner.
start_server() {
  local try
  for try in 1 2 3; do
    port=$(free_port)
    rm -f "$work/console"
    mkfifo "$work/console"
    "${pin_server[@]}" "$chess" server "127.0.0.1:$port" ${SERVER_OPTIONS:-} <"$work/console" >"$work/server.log" &
    server_pid=$!
    exec 9>"$work/console"
    for _ in $(seq 100); do
      grep -q '^Listening on' "$work/server.log" && return 0
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.05
    done
    exec 9>&-
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  done
  echo "the server did not start:"
  cat "$work/server.log"
  exit 1
}

stop_server() {
  echo quit >&9
  exec 9>&-
  wait "$server_pid" || true
  server_pid=
}

failed=0
# Runs chess-load against the server; its report goes to the terminal and to
# $work/out.
run_load() {
  echo "\$ ${pin_load[*]} chess-load 127.0.0.1:PORT --pid SERVER_PID $*"
  if ! "${pin_load[@]}" "$load" "127.0.0.1:$port" --pid "$server_pid" "$@" | tee "$work/out"; then
    failed=1
  fi
  echo
}

# The first number after `label` on the line starting with `prefix` of the
# last report.
figure() {
  grep "^$1" "$work/out" | sed -E "s|.*$2 *([0-9.-]+).*|\1|" | head -1
}

echo "$placement"
echo "open files: $(ulimit -n) (hard limit $(ulimit -Hn))"
echo

start_server
run_load "${flat[@]}" "${threads[@]}"
flat_rate=$(figure "moves/s:" "moves/s:")
flat_cpu=$(figure "server CPU:" "\\): ")
run_load "${flat[@]}" "${threads[@]}" --spin
spin_rate=$(figure "moves/s:" "moves/s:")
spin_cpu=$(figure "server CPU:" "\\): ")
run_load "${paced[@]}" "${threads[@]}"
paced_p50=$(figure "latency:" "p50")
paced_p99=$(figure "latency:" "p99")
run_load "${many[@]}" "${threads[@]}"
many_done=$(figure "games completed:" "completed:")
many_rate=$(figure "moves/s:" "moves/s:")
stop_server

start_server
run_load "${lobby[@]}" "${threads[@]}"
lobby_bytes=$(figure "server VmRSS:" "held:")
stop_server

start_server
run_load "${idle[@]}" "${threads[@]}"
room_bytes=$(figure "server VmRSS:" "held:")
stop_server

# 6. Counts per move: the same rooms with moves and without, the difference
# divided by the moves.
libc=$(ldd "$chess" | awk '/libc\.so/ {print $3}')
events=raw_syscalls:sys_enter,probe_libc:chess_load_malloc,probe_libc:chess_load_lock
if command -v perf >/dev/null && [ -n "$libc" ] &&
  perf probe -q -x "$libc" --add 'chess_load_malloc=malloc' 2>/dev/null &&
  perf probe -q -x "$libc" --add 'chess_load_lock=pthread_mutex_lock' 2>/dev/null; then
  probes=1
  start_server
  # Adding a probe and counting with it are separate rights: a container may
  # grant the first and refuse perf_event_open. Counting is then left out,
  # as without the probes, rather than failing the run.
  if ! perf stat -x, -e "$events" -p "$server_pid" -o /dev/null -- true 2>/dev/null; then
    stop_server
    perf probe -q --del 'probe_libc:chess_load_*' 2>/dev/null || true
    probes=
  fi
fi
if [ -n "${probes:-}" ]; then
  count_run() {  # count_run MOVES: the server's events during one chess-load run
    perf stat -x, -e "$events" -p "$server_pid" -o "$work/perf.$1" -- \
      "${pin_load[@]}" "$load" "127.0.0.1:$port" "${threads[@]}" --rooms "${counted[1]}" --moves "$1" \
      >"$work/out" || failed=1
  }
  count_run 0
  count_run "${counted[3]}"
  low_events=raw_syscalls:sys_enter,syscalls:sys_enter_futex,context-switches
  count_low() {  # count_low MOVES: the same at low load, paced
    perf stat -x, -e "$low_events" -p "$server_pid" -o "$work/low.$1" -- \
      "${pin_load[@]}" "$load" "127.0.0.1:$port" "${threads[@]}" --rooms "${low[1]}" --moves "$1" \
      --rate "${low[5]}" >"$work/out" || failed=1
  }
  count_low 0
  count_low "${low[3]}"
  stop_server
  per_move() {  # per_move EVENT [PREFIX ROOMS MOVES]
    local prefix=${2:-perf} rooms=${3:-${counted[1]}} moves=${4:-${counted[3]}}
    awk -F, -v e="$1" -v moves="$((rooms * moves))" -v base_file="$prefix.0" '
      FILENAME ~ base_file "$" && $3 == e { base = $1 }
      FILENAME !~ base_file "$" && $3 == e { all = $1 }
      END { if (all == "") print ""; else printf "%.2f", (all - base) / moves }' \
      "$work/$prefix.0" "$work/$prefix.$moves"
  }
  syscalls=$(per_move raw_syscalls:sys_enter)
  mallocs=$(per_move probe_libc:chess_load_malloc)
  locks=$(per_move probe_libc:chess_load_lock)
  echo "per move over ${counted[*]}: $syscalls system calls, $locks mutex locks, $mallocs allocations"
  low_syscalls=$(per_move raw_syscalls:sys_enter low "${low[1]}" "${low[3]}")
  low_futex=$(per_move syscalls:sys_enter_futex low "${low[1]}" "${low[3]}")
  low_switches=$(per_move context-switches low "${low[1]}" "${low[3]}")
  echo "per move over ${low[*]}: $low_syscalls system calls ($low_futex futex), $low_switches context switches"
  echo
else
  echo "per-move counts left out: they need perf and the rights to add uprobes and count events (root)"
  echo
fi

judge() {  # judge VALUE OP LIMIT
  awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN {
    if (v == "") { print "no figure"; exit }
    ok = (op == ">=") ? v + 0 >= l + 0 : (op == "<") ? v + 0 < l + 0 : v + 0 <= l + 0
    print ok ? "met" : "MISSED" }'
}
# A figure against a target of the full sizes: the quick form's small runs say
# nothing about those.
verdict() {  # verdict VALUE OP LIMIT
  if [ "$quick" = 1 ]; then
    echo "(--quick)"
  else
    judge "$@"
  fi
}

echo "summary (${flat[*]} / ${paced[*]} / ${many[*]} / ${lobby[*]} / ${idle[*]})"
if [ "$quick" = 1 ]; then
  echo "  (--quick: small sizes; only the games completed are judged, no figure against the"
  echo "  targets of the full sizes)"
fi
row() { printf '  %-46s %-14s %-10s %s\n' "$@"; }
row "figure" "measured" "target" ""
row "moves/s, ${flat[1]} rooms flat out" "$flat_rate" ">= 50000" "$(verdict "$flat_rate" ">=" 50000)"
row "  server CPU per move, us" "$flat_cpu" "" ""
row "moves/s, ${flat[1]} rooms flat out, --spin" "$spin_rate" "" ""
row "  server CPU per move, us" "$spin_cpu" "" ""
row "p50 ms, ${paced[1]} rooms x ${paced[5]} moves/s" "$paced_p50" "" ""
row "p99 ms, ${paced[1]} rooms x ${paced[5]} moves/s" "$paced_p99" "< 5" "$(verdict "$paced_p99" "<" 5)"
row "games completed, ${many[1]} rooms at once" "$many_done" "${many[1]}" "$(judge "$many_done" ">=" "${many[1]}")"
row "  moves/s, ${many[1]} rooms" "$many_rate" "" ""
row "bytes per idle lobby connection (${lobby[1]})" "$lobby_bytes" "<= 4096" "$(verdict "$lobby_bytes" "<=" 4096)"
row "bytes per idle room (${idle[1]}, 2 connections each)" "$room_bytes" "<= 16384" "$(verdict "$room_bytes" "<=" 16384)"
if [ -n "${probes:-}" ]; then
  row "system calls per move (${counted[1]} rooms)" "$syscalls" "<= 3.2" "$(verdict "$syscalls" "<=" 3.2)"
  row "mutex locks per move" "$locks" "<= 2" "$(verdict "$locks" "<=" 2)"
  row "allocations per move" "$mallocs" "<= 6.5" "$(verdict "$mallocs" "<=" 6.5)"
  row "system calls per move (${low[1]} rooms x ${low[5]} moves/s)" "$low_syscalls" "<= 6" "$(verdict "$low_syscalls" "<=" 6)"
  row "  futex calls per move" "$low_futex" "" ""
  row "  context switches per move" "$low_switches" "" ""
fi
exit "$failed"
