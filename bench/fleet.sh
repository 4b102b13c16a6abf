#!/usr/bin/env bash
# A fleet of chess servers behind HAProxy on this machine, measured and checked:
#   1. pairing: players arriving at 0.5, 2, 10 and 50 a second through the
#      balancer, for one node and for four, every game played to its end and
#      checked byte for byte (chess-fleet); the wait from HELLO to MATCHED and
#      the share of time two or more nodes each held a lone waiting player;
#   2. moves per second through the balancer (chess-load), one node, then four
#      nodes without and with the shared lobby in alternating runs, with the
#      CPU the nodes (and Redis) spent a move: what relaying costs, split by
#      the nodes' threads (room threads, the relay's copier, the rest), with
#      their context switches, HAProxy's CPU and the TCP segments a move
#      beside it;
#   3. one node of four killed (SIGKILL) while games are in play: the players
#      lost on it, the newcomers lost, and the others untouched;
#   4. the kit as shipped: the example files installed by `cmake --install`
#      (HAProxy's, Redis's with its password) started unchanged, with the
#      descriptor limits of a stock machine, in a network namespace of the
#      script's own whose loopback holds the examples' addresses, and a
#      game played through them. Skipped where no namespace can be made.
# Pairing and the kill are run for three fleets: one node, four nodes that each
# pair only their own arrivals, and four nodes sharing a lobby in Redis
# (--lobby, --relay), where a player alone for 150 ms is offered to the others.
# Each run gets a fresh fleet: N `chess server` nodes on loopback with --node,
# --health and --proxy-protocol, each with its console on a fifo that this
# script holds open and its output in a log; HAProxy in TCP mode in front
# (round-robin, health checks on the health ports, redispatch, PROXY protocol
# version 2), its configuration generated into a temporary directory; and a
# redis-server of the script's own with a password, for the shared lobby
# (emptied before each fleet starts; the nodes read the password from the
# environment).
# Everything the script starts it ends by its PID, also on failure.
#
# usage: bench/fleet.sh [BUILD_DIR] [--quick] [--offer-after=MS] [--only-lobby]
#                       [--only-cpu] [--only-kit] [--cpu-runs=N] [--against=DIR] [--pin]
#   BUILD_DIR        holds chess, chess-fleet and chess-load (default: build)
#   --quick          the same checks at small sizes, in about a minute (CI)
#   --offer-after=MS the nodes' --offer-after (default: the server's)
#   --only-lobby     pairing for the shared-lobby fleet alone (to compare
#                    thresholds)
#   --only-cpu       the moves per second and CPU a move alone
#   --only-kit       the shipped kit alone
#   --cpu-runs=N     alternating runs of each four-node fleet (default 3,
#                    --quick 1); the table gives their medians
#   --against=DIR    the throughput section also runs both four-node fleets
#                    with DIR/chess (another build's), alternating with this
#                    build's, and gives their ratios beside this build's
#   --pin            each node on cores of its own (a quarter of what is left
#                    after three for HAProxy, Redis and the drivers), as if
#                    each were a host of its own: a node's sends then wake
#                    their readers on other cores, not on its own, which on
#                    one shared machine they preempt. Needs 11 cores.
# Exit status 1 when a check fails (a wrong byte, a game lost on a live node, a
# fleet that does not start); the figures themselves are reported, not judged.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
quick=0
offer_after=
only_lobby=0
cpu_runs=
against=
pin=0
sections="pairing throughput kill kit"
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --offer-after=*) offer_after=${arg#--offer-after=} ;;
    --only-lobby) only_lobby=1; sections="pairing" ;;
    --only-cpu) sections="throughput" ;;
    --only-kit) sections="kit" ;;
    --cpu-runs=*) cpu_runs=${arg#--cpu-runs=} ;;
    --against=*) against=${arg#--against=} ;;
    --pin) pin=1 ;;
    *) build=$arg ;;
  esac
done
runs_section() { case " $sections " in *" $1 "*) return 0 ;; esac; return 1; }
chess=$build/chess
if [ -n "$against" ] && [ ! -x "$against/chess" ]; then
  echo "--against: no chess in $against"
  exit 1
fi
node_chess=$chess  # the nodes' program for the fleet being started
fleet=$build/chess-fleet
load=$build/chess-load
for tool in "$chess" "$fleet" "$load"; do
  if [ ! -x "$tool" ]; then
    echo "build first: cmake --build $build --target chess chess-fleet chess-load"
    exit 1
  fi
done
for program in haproxy redis-server redis-cli; do
  if ! command -v "$program" >/dev/null; then
    echo "$program is missing: scripts/deps installs it"
    exit 1
  fi
done
ulimit -n "$(ulimit -Hn)"

# --pin: the cores this script may use, a share for each of four nodes, and
# the rest for everything else it starts (which inherits the script's).
node_cpus=()
if [ "$pin" = 1 ]; then
  mapfile -t cpus < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) print c }')
  per=$(( (${#cpus[@]} - 3) / 4 ))
  if [ "$per" -lt 2 ]; then
    echo "--pin: needs 11 cores, this script has ${#cpus[@]}"
    exit 1
  fi
  for i in 0 1 2 3; do
    node_cpus+=("$(IFS=,; echo "${cpus[*]:$((i * per)):$per}")")
  done
  rest=$(IFS=,; echo "${cpus[*]:$((4 * per))}")
  taskset -cp "$rest" $$ >/dev/null
  echo "pinned: nodes on ${node_cpus[*]}; HAProxy, Redis and the drivers on $rest"
fi

rates=(0.5 2 10 50)
if [ "$quick" = 1 ]; then
  players=(4 8 20 60)  # about 8, 4, 2 and 1.2 s of arrivals
  settle=2
  throughput=(--rooms 40 --moves 40 --inflight 1)
  kill_run=(--players 60 --rate 20 --move-gap 20)
  kill_at=1.5
  cpu_runs=${cpu_runs:-1}
else
  players=(40 120 300 1000)  # about 80, 60, 30 and 20 s of arrivals
  settle=5
  # Set-ups one at a time, as players arriving one by one: round-robin then
  # gives each node every fourth newcomer, and with the shared lobby about half
  # of the rooms hold a relayed player (a burst of set-ups pairs most players
  # on their own node, and would hide the relay's cost).
  throughput=(--rooms 1000 --moves 500 --inflight 1)
  kill_run=(--players 400 --rate 40 --move-gap 50)
  kill_at=5
  cpu_runs=${cpu_runs:-3}
fi
# The shared lobby's password, given to the nodes by the name of the variable.
export CHESS_BENCH_LOBBY_PASSWORD="bench-$RANDOM-$RANDOM-$$"
export REDISCLI_AUTH=$CHESS_BENCH_LOBBY_PASSWORD

work=$(mktemp -d)
pids=()        # every process started, for the trap
node_pids=()   # the current fleet's nodes
node_fds=()    # their consoles' fifos, held open for writing
node_ports=()
health_ports=()
haproxy_pid=
redis_pid=
redis_port=
front_port=
used_ports=" "

cleanup() {
  local fd pid
  for fd in "${node_fds[@]}"; do exec {fd}>&- 2>/dev/null || true; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# A loopback port nothing listens on now, and not yet handed out by this run.
free_port() {
  local p
  for p in $(shuf -i 20000-32000 -n 200); do
    case "$used_ports" in *" $p "*) continue ;; esac
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      used_ports+="$p "
      echo "$p"
      return
    fi
  done
  echo "no free port found" >&2
  return 1
}

wait_for_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.025
  done
  return 1
}

start_redis() {
  local port
  port=$(free_port)
  redis_port=$port
  redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
    --requirepass "$CHESS_BENCH_LOBBY_PASSWORD" >"$work/redis.log" 2>&1 &
  redis_pid=$!
  pids+=("$redis_pid")
  for _ in $(seq 200); do
    [ "$(redis-cli -p "$port" ping 2>/dev/null)" = PONG ] && return 0
    sleep 0.025
  done
  echo "redis-server did not start:"
  cat "$work/redis.log"
  exit 1
}

# Starts `count` nodes n1..nN and HAProxy in front of them; with a second
# argument "lobby", the nodes share a lobby in the script's redis-server.
start_fleet() {
  local count=$1 lobby=${2:-} i port health fifo fd servers="" shared
  if [ "$lobby" = lobby ]; then redis-cli -p "$redis_port" flushall >/dev/null; fi
  node_pids=() node_fds=() node_ports=() health_ports=()
  for i in $(seq "$count"); do
    port=$(free_port)
    health=$(free_port)
    fifo="$work/n$i.console"
    rm -f "$fifo"
    mkfifo "$fifo"
    shared=()
    if [ "$lobby" = lobby ]; then
      # Port 0: the node advertises the port it was given in its offers.
      shared=(--lobby "127.0.0.1:$redis_port" --relay 127.0.0.1:0
        --lobby-password-env CHESS_BENCH_LOBBY_PASSWORD)
      if [ -n "$offer_after" ]; then shared+=(--offer-after "$offer_after"); fi
    fi
    pinned=()
    if [ "$pin" = 1 ]; then pinned=(taskset -c "${node_cpus[$((i - 1))]}"); fi
    "${pinned[@]}" "$node_chess" server "127.0.0.1:$port" --node "n$i" --health "127.0.0.1:$health" \
      --proxy-protocol "${shared[@]}" <"$fifo" >"$work/n$i.log" &
    node_pids+=($!)
    pids+=($!)
    exec {fd}>"$fifo"
    node_fds+=("$fd")
    node_ports+=("$port")
    health_ports+=("$health")
    servers+="  server n$i 127.0.0.1:$port send-proxy-v2 check port $health inter 200ms fall 2 rise 2"$'\n'
  done
  for i in $(seq "$count"); do
    # The banner is written by the console's own thread, just after the
    # listeners open: wait for both.
    for _ in $(seq 200); do
      grep -q "to exit." "$work/n$i.log" && break
      sleep 0.025
    done
    if ! grep -q "to exit." "$work/n$i.log" || ! wait_for_port "${health_ports[$((i - 1))]}"; then
      echo "node n$i did not start:"
      cat "$work/n$i.log"
      exit 1
    fi
  done
  front_port=$(free_port)
  cat >"$work/haproxy.cfg" <<EOF
global
  maxconn 8000
  nbthread 4

defaults
  mode tcp
  timeout connect 1s
  timeout client 1h
  timeout server 1h
  timeout check 1s
  retries 3
  option redispatch 1

frontend players
  bind 127.0.0.1:$front_port
  default_backend nodes

backend nodes
  balance roundrobin
  option tcp-check
  tcp-check connect
  tcp-check expect rstring ^OK
$servers
EOF
  haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
  haproxy_pid=$!
  pids+=("$haproxy_pid")
  if ! wait_for_port "$front_port"; then
    echo "haproxy did not start:"
    cat "$work/haproxy.log"
    exit 1
  fi
  sleep 0.5  # the first health checks
}

# Ends the fleet: quit on every live node's console, then HAProxy.
stop_fleet() {
  local i fd pid
  for i in "${!node_pids[@]}"; do
    fd=${node_fds[$i]}
    pid=${node_pids[$i]}
    if kill -0 "$pid" 2>/dev/null; then echo quit >&"$fd" || true; fi
    exec {fd}>&-
    wait "$pid" 2>/dev/null || true
  done
  node_fds=()
  kill "$haproxy_pid" 2>/dev/null || true
  wait "$haproxy_pid" 2>/dev/null || true
}

failed=0
results="$work/results"
: >"$results"

# Runs chess-fleet against the current fleet; keeps its RESULT line under `label`.
run_fleet() {
  local label=$1
  shift
  local health
  health=$(IFS=,; echo "${health_ports[*]}")
  echo "\$ chess-fleet --port BALANCER --health NODES $*"
  if ! "$fleet" --port "$front_port" --health "$health" "$@" | tee "$work/out"; then
    failed=1
    echo "FAILED: $label"
  fi
  sed -n "s|^RESULT |$label |p" "$work/out" >>"$results"
  echo
}

# The value of `key` in a RESULT line.
field() {
  sed -E "s/.* $2=([^ ]*).*/\1/" <<<"$1"
}

start_redis
echo "redis-server on port $redis_port, pid $redis_pid"
echo

# The three fleets: "nodes" and "nodes+lobby"; in the throughput section, with
# "@against", run with the other build's chess.
fleets=(1 4 4+lobby)
if [ "$only_lobby" = 1 ]; then fleets=(4+lobby); fi
fleet_args() {
  local fleet=${1%@against}
  case "$fleet" in
    *+lobby) echo "${fleet%+lobby} lobby" ;;
    *) echo "$fleet" ;;
  esac
}

# 1. Pairing at each arrival rate, for each fleet.
if runs_section pairing; then
for config in "${fleets[@]}"; do
  for i in "${!rates[@]}"; do
    echo "== $config node(s), ${rates[$i]} arrivals/s"
    # shellcheck disable=SC2046
    start_fleet $(fleet_args "$config")
    run_fleet "pairing nodes=$config" --players "${players[$i]}" --rate "${rates[$i]}" \
      --settle "$settle"
    stop_fleet
  done
done
fi

# 2. Moves per second through the balancer, and the CPU a move: one node, then
# four without and with the shared lobby, alternating so that a change in the
# machine's load falls on both alike.
ticks=$(getconf CLK_TCK)
# CPU ticks (user and system) a process has used so far.
cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}
# The nodes' CPU ticks so far by kind of thread: "room relay other" (room
# threads, the relay's copier, the rest: the pool, accept, console, lobby).
thread_ticks() {
  local pid
  for pid in "$@"; do cat "/proc/$pid/task/"*/stat 2>/dev/null; done | awk '{
    # The name is in parentheses and may hold blanks; the fields after it count from there.
    name = $0; sub(/^[^(]*\(/, "", name); sub(/\).*$/, "", name)
    rest = $0; sub(/^.*\) /, "", rest); split(rest, f, " ")
    t = f[12] + f[13]
    if (name ~ /^chess-room/) room += t; else if (name == "chess-relay") relay += t; else other += t
  } END { printf "%d %d %d\n", room, relay, other }'
}
# The nodes' context switches so far: "room relay relay_preempted" (the room
# threads' voluntary and involuntary, the copier's, and of the copier's those
# where it was preempted, runnable, rather than went to sleep).
thread_switches() {
  local pid t
  for pid in "$@"; do
    for t in "/proc/$pid/task/"*; do
      echo "$(cat "$t/comm") $(awk '/^(non)?voluntary_ctxt_switches/ { printf "%s ", $2 }' "$t/status")"
    done 2>/dev/null
  done | awk '$1 ~ /^chess-room/ { room += $2 + $3 } $1 == "chess-relay" { relay += $2 + $3; pre += $3 }
    END { printf "%d %d %d\n", room, relay, pre }'
}
# Segments sent by this machine's TCP so far (every loopback segment, also
# other programs'; the run's share dwarfs them).
tcp_out_segs() {
  awk '$1 == "Tcp:" { if (!h) { for (i = 1; i <= NF; i++) if ($i == "OutSegs") c = i; h = 1 } else print $c }' /proc/net/snmp
}
run_throughput() {
  local config=$1 before=0 after=0 redis_before redis_after pid moves moves_s
  local haproxy_before haproxy_after segs_before segs_after threads_before threads_after
  local switches_before switches_after
  echo "== moves/s through the balancer, $config node(s)"
  node_chess=$chess
  case "$config" in *@against) node_chess=$against/chess ;; esac
  # shellcheck disable=SC2046
  start_fleet $(fleet_args "$config")
  for pid in "${node_pids[@]}"; do before=$((before + $(cpu_ticks "$pid"))); done
  redis_before=$(cpu_ticks "$redis_pid")
  haproxy_before=$(cpu_ticks "$haproxy_pid")
  threads_before=$(thread_ticks "${node_pids[@]}")
  switches_before=$(thread_switches "${node_pids[@]}")
  segs_before=$(tcp_out_segs)
  echo "\$ chess-load BALANCER ${throughput[*]} --threads 4"
  if ! "$load" "127.0.0.1:$front_port" "${throughput[@]}" --threads 4 | tee "$work/out"; then
    failed=1
    echo "FAILED: chess-load through the balancer, $config node(s)"
  fi
  for pid in "${node_pids[@]}"; do after=$((after + $(cpu_ticks "$pid"))); done
  redis_after=$(cpu_ticks "$redis_pid")
  haproxy_after=$(cpu_ticks "$haproxy_pid")
  threads_after=$(thread_ticks "${node_pids[@]}")
  switches_after=$(thread_switches "${node_pids[@]}")
  segs_after=$(tcp_out_segs)
  moves=$(sed -n 's/^moves: \([0-9]*\).*/\1/p' "$work/out")
  moves_s=$(sed -n 's/^moves\/s: \([0-9]*\).*/\1/p' "$work/out")
  # Players relayed to a room on another node (each node says so once per player).
  relayed=0
  for i in $(seq "${#node_pids[@]}"); do
    relayed=$((relayed + $(grep -c ' relayed by ' "$work/n$i.log" || true)))
  done
  awk -v c="$config" -v m="${moves:-0}" -v ms="${moves_s:-0}" -v n=$((after - before)) \
    -v r=$((redis_after - redis_before)) -v h=$((haproxy_after - haproxy_before)) \
    -v s=$((segs_after - segs_before)) -v tb="$threads_before" -v ta="$threads_after" \
    -v t="$ticks" -v rl="$relayed" -v cb="$switches_before" -v ca="$switches_after" 'BEGIN {
      if (m == 0) m = 1
      split(tb, b, " "); split(ta, a, " "); split(cb, x, " "); split(ca, y, " ")
      printf "throughput nodes=%s moves_s=%s node_us=%.1f redis_us=%.1f relayed=%s haproxy_us=%.1f", c,
        ms, n / t * 1e6 / m, r / t * 1e6 / m, rl, h / t * 1e6 / m
      printf " room_us=%.1f relay_us=%.1f other_us=%.1f segs=%.2f", (a[1] - b[1]) / t * 1e6 / m,
        (a[2] - b[2]) / t * 1e6 / m, (a[3] - b[3]) / t * 1e6 / m, s / m
      printf " room_cs=%.3f relay_cs=%.3f relay_pre=%.3f\n", (y[1] - x[1]) / m, (y[2] - x[2]) / m,
        (y[3] - x[3]) / m }' >>"$results"
  tail -1 "$results"
  stop_fleet
  echo
}
if runs_section throughput; then
  run_throughput 1
  for _ in $(seq "$cpu_runs"); do
    run_throughput 4
    run_throughput 4+lobby
    if [ -n "$against" ]; then
      run_throughput 4@against
      run_throughput 4+lobby@against
    fi
  done
  node_chess=$chess
fi

if runs_section kill; then
# 3. One node of four killed in the middle of play, without and with the
# shared lobby.
for config in 4 4+lobby; do
  echo "== $config nodes, n2 killed after $kill_at s"
  # shellcheck disable=SC2046
  start_fleet $(fleet_args "$config")
  lobby_flag=()
  case "$config" in *+lobby) lobby_flag=(--shared-lobby) ;; esac
  run_fleet "kill nodes=$config" "${kill_run[@]}" --settle "$settle" \
    --kill "${node_pids[1]}:n2@$kill_at" "${lobby_flag[@]}"
  stop_fleet
done
fi

# 4. The kit as shipped.
if runs_section kit; then
  echo "== the example files, installed and started as shipped"
  if ! unshare -rn true 2>/dev/null; then
    echo "skipped: no network namespace can be made here (unshare -rn)"
    echo "kit skipped" >>"$results"
  else
    cmake --install "$build" --prefix "$work/install" >"$work/install.log" 2>&1 || {
      cat "$work/install.log"
      exit 1
    }
    examples="$work/install/share/doc/chess/examples/fleet"
    if unshare -rn bash bench/fleet_kit.sh "$examples" "$build" "$work/kit" | tee "$work/out"; then
      echo "kit $(tail -1 "$work/out")" >>"$results"
    else
      failed=1
      echo "FAILED: the shipped kit"
      echo "kit FAILED" >>"$results"
    fi
  fi
  echo
fi

# The tables.
if runs_section pairing; then
echo "== Pairing through HAProxy (round-robin); 4+lobby: four nodes sharing a lobby in Redis"
echo "| nodes | arrivals/s | players | games correct/all | HELLO→MATCHED, all players: p50 / p99 / max (ms) | players who waited: p50 / p99 (ms) | left waiting | two+ nodes each with a lone waiter: share of time, longest | rooms per node (busiest's share) |"
echo "|---|---|---|---|---|---|---|---|---|"
while read -r kind nodes rest; do
  [ "$kind" = pairing ] || continue
  line=" $rest"
  printf '| %s | %s | %s | %s/%s | %s / %s / %s | %s / %s | %s | %s%%, %s ms | %s (%s%%) |\n' "${nodes#nodes=}" \
    "$(field "$line" rate)" "$(field "$line" players)" "$(field "$line" correct)" \
    "$(field "$line" games)" "$(field "$line" wait_p50_ms)" "$(field "$line" wait_p99_ms)" \
    "$(field "$line" wait_max_ms)" "$(field "$line" waiter_p50_ms)" \
    "$(field "$line" waiter_p99_ms)" "$(field "$line" left_waiting)" \
    "$(field "$line" lone_share_pct)" "$(field "$line" lone_longest_ms)" \
    "$(field "$line" rooms_per_node)" "$(field "$line" top_node_pct)"
done <"$results"
echo
fi
# The median of the numbers on standard input.
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
if runs_section throughput; then
echo "| chess-load ${throughput[*]} through the balancer | runs | moves/s | nodes' CPU a move (µs) | of it: room threads / relay copier / the rest | context switches a move: room threads / copier (of them preempted) | HAProxy's CPU a move (µs) | Redis's CPU a move (µs) | TCP segments a move | players relayed |"
echo "|---|---|---|---|---|---|---|---|---|---|"
# The median of one field over the rows of one fleet.
column() {
  sed -E "s/.* $1=([0-9.]*).*/\1/" "$work/rows" | median
}
configs=(1 4 4+lobby)
if [ -n "$against" ]; then configs+=(4@against 4+lobby@against); fi
for config in "${configs[@]}"; do
  grep "^throughput nodes=$config " "$results" >"$work/rows" || true
  label="${config%@against} node(s)"
  if [ "$config" != "${config%@against}" ]; then label+=", $against"; fi
  printf '| %s | %s | %s | %s | %s / %s / %s | %s / %s (%s) | %s | %s | %s | %s |\n' "$label" \
    "$(wc -l <"$work/rows")" "$(column moves_s)" "$(column node_us)" "$(column room_us)" \
    "$(column relay_us)" "$(column other_us)" "$(column room_cs)" "$(column relay_cs)" \
    "$(column relay_pre)" "$(column haproxy_us)" "$(column redis_us)" "$(column segs)" \
    "$(column relayed)"
done
# Each run's nodes' CPU, alone and with HAProxy's, a move.
cpu_of() {
  grep "^throughput nodes=$1 " "$results" | sed -E 's/.* node_us=([0-9.]*).* haproxy_us=([0-9.]*).*/\1 \2/' |
    awk -v both="$2" '{ print both ? $1 + $2 : $1 }' | median
}
awk -v a="$(cpu_of 4+lobby 0)" -v b="$(cpu_of 4 0)" -v ah="$(cpu_of 4+lobby 1)" \
  -v bh="$(cpu_of 4 1)" -v n="$cpu_runs" 'BEGIN {
    if (b > 0) printf "\nnodes'"'"' CPU a move with the lobby / without: %.2fx (medians of %d alternating runs each)\n", a / b, n
    if (bh > 0) printf "nodes'"'"' and HAProxy'"'"'s CPU a move with the lobby / without: %.2fx\n", ah / bh }'
if [ -n "$against" ]; then
  awk -v a="$(cpu_of 4+lobby@against 0)" -v b="$(cpu_of 4@against 0)" \
    -v ah="$(cpu_of 4+lobby@against 1)" -v bh="$(cpu_of 4@against 1)" -v d="$against" \
    -v mine="$(cpu_of 4+lobby 0)" 'BEGIN {
      if (b > 0) printf "with %s/chess: with the lobby / without %.2fx (%.2fx with HAProxy'"'"'s CPU)\n", d, a / b, ah / bh
      if (a > 0) printf "nodes'"'"' CPU a move with the lobby, this build / %s'"'"'s: %.2fx\n", d, mine / a }'
fi
echo
fi
if runs_section kill; then
echo "| one node killed | fleet | games correct/all | players cut on it | waiting players lost | newcomers lost | players cut on other nodes | of them, in rooms with a player relayed through it |"
echo "|---|---|---|---|---|---|---|---|"
while read -r kind nodes rest; do
  [ "$kind" = kill ] || continue
  line=" $rest"
  printf '| %s | %s | %s/%s | %s | %s | %s | %s | %s |\n' "${kill_run[*]}" "${nodes#nodes=}" \
    "$(field "$line" correct)" "$(field "$line" games)" "$(field "$line" cut_on_killed)" \
    "$(field "$line" lost_waiting)" "$(field "$line" newcomers_lost)" \
    "$(( $(field "$line" cut_elsewhere) + $(field "$line" cut_relayed) ))" \
    "$(field "$line" cut_relayed)"
done <"$results"
echo
fi
if runs_section kit; then
  echo "the shipped kit: $(sed -n 's/^kit //p' "$results")"
fi

if [ "$failed" != 0 ]; then
  echo
  echo "fleet: a check FAILED (see above)"
  exit 1
fi
echo
echo "fleet: every check passed"
