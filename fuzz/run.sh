#!/usr/bin/env bash
# Runs every fuzz target for SECONDS seconds, starting from its seed corpus in
# fuzz/corpus/<target>/ (which is only read: new inputs go to a work copy under
# BUILD_DIR/fuzz-work/). Prints the executions of each target; exits 1 if any
# target found a crash, a leak, a hang (over 10 s on one input) or excessive
# memory, leaving the input under BUILD_DIR/fuzz-artifacts/ and the log under
# BUILD_DIR/fuzz-logs/.
#
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
#
# BUILD_DIR is a build configured with clang and -DCHESS_FUZZ=ON in which the
# targets are built.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]"
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in "$here"/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

mkdir -p "$build/fuzz-work" "$build/fuzz-artifacts" "$build/fuzz-logs"
failed=()
for t in "${targets[@]}"; do
  if [ ! -x "$build/$t" ] || [ ! -d "$here/corpus/$t" ]; then
    echo "$t: no executable $build/$t or no corpus $here/corpus/$t"
    failed+=("$t")
    continue
  fi
  work="$build/fuzz-work/$t"
  log="$build/fuzz-logs/$t.log"
  mkdir -p "$work"
  status=0
  "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$t-" \
    "$work" "$here/corpus/$t" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  corpus=$(find "$work" "$here/corpus/$t" -type f | wc -l)
  if [ "$status" -eq 0 ]; then
    echo "$t: ${execs:-?} executions in ${seconds} s, corpus $corpus inputs"
  else
    echo "$t: FAILED (status $status) after ${execs:-?} executions; log $log"
    grep -E "check failed|ERROR: |SUMMARY: |Test unit written" "$log" | head -n 20 || true
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
