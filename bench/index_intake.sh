#!/usr/bin/env bash
# What the report index costs the intake: wrk posting the small JSON report of
# submit_small.lua on 64 keep-alive connections to bugdrop with report_index (SQLite)
# against the same bugdrop without it. Every round starts both on fresh, empty stores
# side by side in the same directory, each goes first in every other round, and both
# stores go only after both runs, and reach the disk before the next round, so neither
# meets the other's clean-up.
# The figure is the median of the rounds' ratios (with / without), each ratio taken
# between two runs seconds apart. Next to it, the CPU time the service spent per
# report (user + system, from /proc), which the machine's other load moves less.
# Goal: at least 0.9x the rate without the index.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need wrk curl
secs=${SECONDS_RUN:-4}
rounds=${ROUNDS:-8}
conns=${CONNS:-64}
ticks=$(getconf CLK_TCK)

cpu_ms() {  # pid: user + system CPU time of a process so far, in milliseconds
  awk -v t="$ticks" '{print ($14 + $15) * 1000 / t}' "/proc/$1/stat"
}

run_side() {  # DIR: one wrk run against a fresh service in DIR; sets rate and cpu
  start_bugdrop "$1"
  local out before after
  before=$(cpu_ms "$bd_pid")
  out=$("${on_load[@]}" wrk -t"$n_load_cpus" -c"$conns" -d"${secs}s" -s "$bench_dir/submit_small.lua" \
    "http://127.0.0.1:$bd_port/api/submit")
  after=$(cpu_ms "$bd_pid")
  stop "$bd_pid"
  rate=$(awk '/Requests\/sec/ {printf "%.0f", $2}' <<<"$out")
  local n
  n=$(find "$1/bugs" -name details.log.gz | wc -l)
  cpu=$(awk -v a="$before" -v b="$after" -v n="$n" 'BEGIN {printf "%.1f", n ? (b - a) * 1000 / n : 0}')
  stored=$n
}

echo "small JSON reports with and without report_index, $conns connections, $rounds rounds of ${secs}s; $cpu_note"
ratios=() plain_rates=() index_rates=() plain_cpu=() index_cpu=()
for round in $(seq "$rounds"); do
  plain=$work/plain-$round index=$work/index-$round
  mkdir -p "$plain" "$index"
  echo "report_index: bugdrop-index.sqlite" >"$index/bugdrop.yaml"
  sides=(plain index)
  ((round % 2)) || sides=(index plain)
  for side in "${sides[@]}"; do
    if [[ $side == plain ]]; then
      run_side "$plain"
      plain_rates+=("$rate") plain_cpu+=("$cpu")
    else
      run_side "$index"
      index_rates+=("$rate") index_cpu+=("$cpu")
      # The service was stopped right after the load; what it had indexed by then is in the file.
      indexed="$($python -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from reports").fetchone()[0])' \
        "$index/bugdrop-index.sqlite")/$stored"
    fi
  done
  ratios+=("$(ratio "${index_rates[-1]}" "${plain_rates[-1]}")")
  rm -rf "$plain" "$index"
  # The deletion's own disk writes must not land on the next round's first run.
  sync -f "$work"
  echo "  round $round (${sides[0]} first): with index ${index_rates[-1]} reports/s (indexed $indexed before stop," \
    "${index_cpu[-1]} CPU us/report), without ${plain_rates[-1]} reports/s (${plain_cpu[-1]} CPU us/report): ${ratios[-1]}x"
done
echo "  rates: with index median $(median "${index_rates[@]}") (spread $(spread "${index_rates[@]}")), without $(median "${plain_rates[@]}") (spread $(spread "${plain_rates[@]}"))"
record "small JSON reports with report_index (ratio per round)" x ">=0.9" - "${ratios[@]}"
record "CPU per small report with report_index" "us/report" "<=1.1" "$(median "${plain_cpu[@]}")" "${index_cpu[@]}"
