#!/usr/bin/env bash
# The fleet's example files as installed, started unchanged, with the
# descriptor limits of a stock machine; run by bench/fleet.sh inside a network
# namespace of its own (unshare -rn), so the examples' addresses and ports are
# nobody else's. The balancer's side is this namespace: HAProxy with the
# installed haproxy.cfg, its frontend on :8080. The fleet's private network is
# a second namespace joined to it by a veth pair, holding the examples'
# addresses: four nodes (192.0.2.11-14, players on :8080, health on :8081,
# relay on :9100) started as the systemd unit starts them, and redis-server
# with the installed redis-chess.conf (192.0.2.20:6379, its requirepass),
# whose password the nodes read from a file. Twenty players then arrive
# through the balancer, each game checked byte for byte (chess-fleet).
# Everything started here is ended by its PID.
#
# usage: bench/fleet_kit.sh EXAMPLES_DIR BUILD_DIR WORK_DIR
# The last line of output is the verdict: "started as shipped: ..." or a
# failure (exit status 1).
set -euo pipefail

examples=$1
build=$2
work=$3
mkdir -p "$work"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

fail() {
  echo "kit: $1"
  for log in "$work"/*.log; do
    echo "--- $log"
    tail -20 "$log"
  done
  exit 1
}

# 1. The two networks. The private one lives as long as its first process.
ip link set lo up
unshare -n sleep 3600 &
fleet_net=$!
pids+=("$fleet_net")
sleep 0.1
in_fleet() { nsenter -t "$fleet_net" -n -- "$@"; }
ip link add kit0 type veth peer name kit1 netns "$fleet_net"
ip addr add 192.0.2.1/24 dev kit0
ip link set kit0 up
in_fleet ip link set lo up
in_fleet ip link set kit1 up
for host in 11 12 13 14 20; do in_fleet ip addr add "192.0.2.$host/24" dev kit1; done

# 2. A stock machine's limits: 1024 descriptors, 4096 at most.
ulimit -Sn 1024
ulimit -Hn 4096

# 3. Redis as shipped; its password, for the nodes, in a file only they read.
password=$(awk '$1 == "requirepass" { print $2 }' "$examples/redis-chess.conf")
[ -n "$password" ] || fail "redis-chess.conf sets no requirepass"
(umask 077 && printf '%s\n' "$password" >"$work/lobby-password")
(cd "$work" && exec nsenter -t "$fleet_net" -n -- redis-server "$examples/redis-chess.conf") \
  >"$work/redis.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  [ "$(REDISCLI_AUTH=$password in_fleet redis-cli -h 192.0.2.20 ping 2>/dev/null)" = PONG ] && break
  sleep 0.025
done

# 4. The nodes, as chess-node@.service starts them (one address each here).
for i in 1 2 3 4; do
  host=192.0.2.1$i
  mkfifo "$work/n$i.console"
  in_fleet "$build/chess" server "$host:8080" --node "n$i" --health "$host:8081" --proxy-protocol \
    --lobby 192.0.2.20:6379 --relay "$host:9100" --lobby-password-file "$work/lobby-password" \
    <"$work/n$i.console" >"$work/n$i.log" 2>&1 &
  pids+=($!)
  exec {fd}>"$work/n$i.console"
done
for i in 1 2 3 4; do
  for _ in $(seq 200); do
    grep -q "to exit." "$work/n$i.log" && break
    sleep 0.025
  done
  grep -q "to exit." "$work/n$i.log" || fail "node n$i did not start"
done

# 5. HAProxy as shipped. Its servers start UP and go DOWN after two failed
# checks a second apart: after three seconds, none may have.
haproxy -db -f "$examples/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
haproxy_pid=$!
pids+=("$haproxy_pid")
for _ in $(seq 200); do
  (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
  kill -0 "$haproxy_pid" 2>/dev/null || fail "haproxy did not start"
  sleep 0.025
done
sleep 3
kill -0 "$haproxy_pid" 2>/dev/null || fail "haproxy did not start"
if grep -q "is DOWN" "$work/haproxy.log"; then fail "a node failed HAProxy's health check"; fi

# 6. Players through the balancer, and no node that could not reach the lobby.
"$build/chess-fleet" --port 8080 --players 20 --rate 10 --settle 3 --shared-lobby \
  | tee "$work/fleet.out" || fail "chess-fleet found a fault"
if grep -q "unreachable" "$work"/n*.log; then fail "a node could not use the lobby"; fi
relayed=$(cat "$work"/n*.log | grep -c " relayed by " || true)
echo "started as shipped: HAProxy (no maxconn, 1024 descriptors), Redis with requirepass," \
  "4 nodes; $(sed -n 's/^RESULT .*games=\([0-9]*\) correct=\([0-9]*\).*/\2 of \1 games correct/p' \
  "$work/fleet.out"), $relayed relayed"
