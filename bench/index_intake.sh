#!/usr/bin/env bash
# What the report index costs the intake: wrk posting the small JSON report of
# submit_small.lua on 64 keep-alive connections to bugdrop with report_index (SQLite)
# against the same bugdrop without it. Every round starts both on fresh, empty stores
# side by side in the same directory, each goes first in every other round, and both
# stores go only after both runs, and reach the disk before the next round, so neither
# meets the other's clean-up.
#
# Two figures: the rate (median of the rounds' ratios, with / without, each between
# two runs seconds apart), which the machine's other load moves; and what the service
# spends per stored report, counted by perf over the whole process until the index
# has caught up with every report (system calls, context switches, CPU time), which
# it moves much less. Goal: at least 0.9x the rate without the index.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need wrk curl perf
secs=${SECONDS_RUN:-4}
rounds=${ROUNDS:-8}
conns=${CONNS:-64}

# bugdrop under perf stat: the counts cover every thread, and perf writes them when
# bugdrop exits.
wrapper=$work/counted-bugdrop
real_bin=$BUGDROP_BIN
printf '#!/bin/sh\nexec perf stat -x, -o "$PERF_OUT" -e raw_syscalls:sys_enter,context-switches,task-clock -- %q "$@"\n' \
  "$real_bin" >"$wrapper"
chmod +x "$wrapper"
BUGDROP_BIN=$wrapper

indexed_count() {  # DIR: reports in DIR's index file
  $python -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from reports").fetchone()[0])' \
    "$1/bugdrop-index.sqlite"
}

run_side() {  # DIR: one wrk run against a fresh service in DIR; sets rate, stored, counts
  export PERF_OUT=$1/perf.txt
  start_bugdrop "$1"
  local out service
  service=$(pgrep -P "$bd_pid")
  out=$("${on_load[@]}" wrk -t"$n_load_cpus" -c"$conns" -d"${secs}s" -s "$bench_dir/submit_small.lua" \
    "http://127.0.0.1:$bd_port/api/submit")
  rate=$(awk '/Requests\/sec/ {printf "%.0f", $2}' <<<"$out")
  stored=$(find "$1/bugs" -name details.log.gz | wc -l)
  if [[ -f $1/bugdrop-index.sqlite ]]; then
    indexed_at_end=$(indexed_count "$1")
    # The counts include the indexing: wait until the index holds every report.
    for _ in $(seq 600); do
      [[ $(indexed_count "$1") -ge $stored ]] && break
      sleep 0.2
    done
  fi
  kill "$service"
  wait "$bd_pid" 2>/dev/null || true
  # perf's CSV: value,unit,event,...
  counts=$(awk -F, -v n="$stored" '
    $3 == "raw_syscalls:sys_enter" {s = $1} $3 == "context-switches" {c = $1} $3 == "task-clock" {t = $1}
    END {printf "%.1f %.2f %.1f", s / n, c / n, t * 1000 / n}' "$PERF_OUT")
}

echo "small JSON reports with and without report_index, $conns connections, $rounds rounds of ${secs}s; $cpu_note"
ratios=() plain_rates=() index_rates=()
syscalls_plain=() syscalls_index=() switches_plain=() switches_index=() cpu_plain=() cpu_index=()
for round in $(seq "$rounds"); do
  plain=$work/plain-$round index=$work/index-$round
  mkdir -p "$plain" "$index"
  echo "report_index: bugdrop-index.sqlite" >"$index/bugdrop.yaml"
  sides=(plain index)
  ((round % 2)) || sides=(index plain)
  for side in "${sides[@]}"; do
    if [[ $side == plain ]]; then
      run_side "$plain"
      read -r s c t <<<"$counts"
      plain_rates+=("$rate") syscalls_plain+=("$s") switches_plain+=("$c") cpu_plain+=("$t")
    else
      run_side "$index"
      read -r s c t <<<"$counts"
      index_rates+=("$rate") syscalls_index+=("$s") switches_index+=("$c") cpu_index+=("$t")
      held="$indexed_at_end/$stored"
    fi
  done
  ratios+=("$(ratio "${index_rates[-1]}" "${plain_rates[-1]}")")
  rm -rf "$plain" "$index"
  # The deletion's own disk writes must not land on the next round's first run.
  sync -f "$work"
  echo "  round $round (${sides[0]} first): with index ${index_rates[-1]} reports/s (index held $held at the end of the load)," \
    "without ${plain_rates[-1]} reports/s: ${ratios[-1]}x; per report with/without: system calls" \
    "${syscalls_index[-1]}/${syscalls_plain[-1]}, context switches ${switches_index[-1]}/${switches_plain[-1]}," \
    "CPU us ${cpu_index[-1]}/${cpu_plain[-1]}"
done
echo "  rates: with index median $(median "${index_rates[@]}") (spread $(spread "${index_rates[@]}")), without $(median "${plain_rates[@]}") (spread $(spread "${plain_rates[@]}"))"
record "small JSON reports with report_index (rate ratio per round)" x ">=0.9" - "${ratios[@]}"
record "system calls per small report with report_index" calls "<=1.1" "$(median "${syscalls_plain[@]}")" "${syscalls_index[@]}"
record "context switches per small report with report_index" switches "<=1.1" "$(median "${switches_plain[@]}")" "${switches_index[@]}"
record "CPU time per small report with report_index" us "<=1.1" "$(median "${cpu_plain[@]}")" "${cpu_index[@]}"
