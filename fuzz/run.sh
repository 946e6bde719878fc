#!/usr/bin/env bash
# run.sh BUILD_DIR SECONDS: runs every libFuzzer target in BUILD_DIR/fuzz for SECONDS
# each, starting from a copy of its seed corpus, JOBS targets at a time, and prints
# each target's executions per second. Fails when any target finds a crash.
set -euo pipefail
build=${1:-build-asan}
seconds=${2:-20}
jobs=${JOBS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_one() {
  local bin=$1 name
  name=$(basename "$bin")
  name=${name%_fuzz}
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  [[ -d $here/corpus/$name ]] && cp -r "$here/corpus/$name/." "$work/$name/corpus/"
  if "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$work/$name/artifacts/" "$work/$name/corpus" >"$work/$name/log" 2>&1; then
    echo ok >"$work/$name/status"
  else
    echo failed >"$work/$name/status"
  fi
}

# The targets the sources name, so that a binary left from a removed target is not run.
targets=()
for src in "$here"/*_fuzz.cc; do
  name=$(basename "$src" .cc)
  [[ -x $build/fuzz/$name ]] || { echo "$build/fuzz/$name is not built"; exit 1; }
  targets+=("$build/fuzz/$name")
done
for bin in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  run_one "$bin" &
done
wait

status=0
printf '%-16s %12s %10s  %s\n' target execs execs/s result
for bin in "${targets[@]}"; do
  name=$(basename "$bin")
  name=${name%_fuzz}
  log=$work/$name/log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  result=$(cat "$work/$name/status")
  printf '%-16s %12s %10s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "$result"
  if [[ $result != ok ]]; then
    status=1
    tail -n 60 "$log"
    for a in "$work/$name/artifacts"/*; do
      [[ -e $a ]] && echo "input: $(od -An -c "$a" | head -n 20)"
    done
  fi
done
exit $status
