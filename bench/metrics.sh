#!/usr/bin/env bash
# Checks the server's metrics against what its clients did, on this machine:
#   1. chess-load plays rooms against a server with a health port; its
#      /metrics must count every connection, room, move, game ended and wait;
#   2. chess-hostile (--quick unless --full) runs its attacks against servers
#      started through a wrapper that gives each a health port and keeps the
#      last /metrics it served; the refusals each server counted are printed
#      beside the attack's own report, to be compared.
#
# usage: bench/metrics.sh [BUILD_DIR] [--full | --quick]
#   BUILD_DIR  holds chess, chess-load and chess-hostile (default: build)
#   --quick    the counts of 1. alone (CI's short form, no attack)
# Exit status 1 when a count of 1. disagrees or a run fails.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
full=0
quick=0
[ "${2:-}" = "--full" ] && full=1
[ "${2:-}" = "--quick" ] && quick=1
chess=$(realpath "$build/chess")
load=$build/chess-load
hostile=$build/chess-hostile
[ -x "$chess" ] && [ -x "$load" ] && [ -x "$hostile" ] ||
  { echo "build first: cmake --build $build --target chess chess-load chess-hostile"; exit 1; }
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
server_pid=
trap '[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

# The body of GET /metrics from the health port $1.
scrape() {
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
  sed '1,/^\r$/d' <&3
  exec 3<&-
}

# The value of the sample named $2 (labels included) in the metrics file $1.
value() {
  awk -v name="$2" '$1 == name { print $2 }' "$1"
}

# 1. chess-load.
rooms=200
moves=40
if [ "$full" = 1 ]; then
  rooms=1000
  moves=100
fi
# Both ports are the system's choice, as the banner tells them.
mkfifo "$work/console"
"$chess" server 127.0.0.1:0 --health 127.0.0.1:0 --show-port <"$work/console" >"$work/server.log" &
server_pid=$!
exec 9>"$work/console"
for _ in $(seq 100); do
  grep -q 'to exit' "$work/server.log" && break
  sleep 0.05
done
port=$(sed -n 's/^Listening on 127.0.0.1://p' "$work/server.log")
health=$(sed -n 's/^Health on 127.0.0.1://p' "$work/server.log")
echo "\$ chess-load 127.0.0.1:PORT --rooms $rooms --moves $moves"
"$load" "127.0.0.1:$port" --rooms "$rooms" --moves "$moves" | tee "$work/load.out"
# The rooms end as their players close: let the last ones go.
for _ in $(seq 100); do
  scrape "$health" >"$work/load.prom"
  [ "$(value "$work/load.prom" chess_rooms)" = 0 ] && break
  sleep 0.05
done
echo quit >&9
exec 9>&-
wait "$server_pid" || true
server_pid=

failed=0
check() {  # check NAME WANT
  local got
  got=$(value "$work/load.prom" "$1")
  printf '  %-52s %10s %10s %s\n' "$1" "$2" "$got" "$([ "$got" = "$2" ] && echo ok || echo DIFFERS)"
  [ "$got" = "$2" ] || failed=1
}
echo
printf '  %-52s %10s %10s\n' "metric" "chess-load" "/metrics"
check chess_connections_accepted_total $((2 * rooms))
check chess_connections_open 0
check chess_rooms_started_total "$rooms"
check chess_moves_total $((rooms * moves))
check 'chess_games_ended_total{how="player_left"}' "$rooms"
check chess_pairing_wait_seconds_count $((2 * rooms))
check chess_players_waiting 0
check chess_rooms 0
echo
[ "$quick" = 1 ] && exit "$failed"

# 2. chess-hostile, through the wrapper.
mkdir "$work/prom"
cat >"$work/chess" <<EOF
#!/usr/bin/env bash
# chess with a health port for "server", whose last /metrics is kept in
# $work/prom/PORT.prom by a poller that ends with the server.
if [ "\${1:-}" != server ]; then exec "$chess" "\$@"; fi
port=\$(shuf -i 32001-40000 -n 1)
(
  seen=0
  for _ in \$(seq 6000); do
    sleep 0.1
    if exec 3<>"/dev/tcp/127.0.0.1/\$port" 2>/dev/null; then
      printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
      sed '1,/^\r\$/d' <&3 >"$work/prom/\$port.tmp" && mv "$work/prom/\$port.tmp" "$work/prom/\$port.prom"
      exec 3<&-
      seen=1
    elif [ "\$seen" = 1 ]; then
      exit 0
    fi
  done
) </dev/null >/dev/null 2>&1 &
exec "$chess" "\$@" --health "127.0.0.1:\$port"
EOF
chmod +x "$work/chess"
quick=(--quick)
[ "$full" = 1 ] && quick=()
echo "\$ chess-hostile ${quick[*]} --chess WRAPPER"
"$hostile" "${quick[@]}" --chess "$work/chess" | tee "$work/hostile.out" || failed=1
sleep 1
echo
echo "Each server's last /metrics (refusals, games ended, connections), in the order started:"
for f in $(ls -tr "$work"/prom/*.prom 2>/dev/null); do
  echo "  server with health port $(basename "$f" .prom):"
  grep -E '^chess_(refusals_total|games_ended_total|connections_accepted_total|rooms_started_total)' "$f" |
    awk '$2 != 0 { print "    " $0 }'
done
exit "$failed"
