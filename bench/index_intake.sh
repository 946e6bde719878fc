#!/usr/bin/env bash
# What the report index costs the intake: wrk posting the small JSON report of
# submit_small.lua on 64 keep-alive connections to bugdrop with report_index (SQLite)
# against the same bugdrop without it, round by round on an empty store each time.
# Goal: at least 0.9x the rate without the index.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need wrk curl
secs=${SECONDS_RUN:-4}
rounds=${ROUNDS:-3}
conns=${CONNS:-64}

echo "small JSON reports with and without report_index, $conns connections, $rounds rounds of ${secs}s; $cpu_note"
run_round() {  # DIR: one wrk run against a fresh service in DIR; prints the rate
  start_bugdrop "$1"
  local out
  out=$("${on_load[@]}" wrk -t"$n_load_cpus" -c"$conns" -d"${secs}s" -s "$bench_dir/submit_small.lua" \
    "http://127.0.0.1:$bd_port/api/submit")
  stop "$bd_pid"
  awk '/Requests\/sec/ {printf "%.0f", $2}' <<<"$out"
}
ours=() anchors=() indexed=()
for round in $(seq "$rounds"); do
  mkdir -p "$work/plain-$round" "$work/index-$round"
  anchors+=("$(run_round "$work/plain-$round")")
  echo "report_index: bugdrop-index.sqlite" >"$work/index-$round/bugdrop.yaml"
  ours+=("$(run_round "$work/index-$round")")
  stored=$(find "$work/index-$round/bugs" -name details.log.gz | wc -l)
  # The service was stopped right after the load; what it had indexed by then is in the file.
  indexed+=("$($python -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from reports").fetchone()[0])' \
    "$work/index-$round/bugdrop-index.sqlite")/$stored")
  rm -rf "$work/plain-$round" "$work/index-$round"
  echo "  round $round: with index ${ours[-1]} reports/s (indexed ${indexed[-1]} before stop), without ${anchors[-1]} reports/s"
done
record "small JSON reports with report_index" reports/s ">=0.9" "$(median "${anchors[@]}")" "${ours[@]}"
