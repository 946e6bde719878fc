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
# spends per report, counted by perf over the whole process until the index has
# caught up (system calls, context switches, CPU time), which it moves much less.
# At full load the queue may fill and leave reports to the backfill; the figure with
# the index is then the round's cost without it per report plus what the index side
# spent beyond that, per report it indexed.
# With BASELINE_BIN set to another bugdrop (main's build, say), every round also runs
# that build with the index, so a change is compared with what it replaces in the same
# session, each against the same round's run without the index.
# Goal: at least 0.9x the rate without the index.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need wrk curl perf
secs=${SECONDS_RUN:-4}
rounds=${ROUNDS:-8}
conns=${CONNS:-64}

# bugdrop under perf stat: the counts cover every thread, and perf writes them when
# bugdrop exits.
counted() {  # BIN NAME: writes $work/NAME, BIN under perf stat
  printf '#!/bin/sh\nexec perf stat -x, -o "$PERF_OUT" -e raw_syscalls:sys_enter,context-switches,task-clock -- %q "$@"\n' \
    "$1" >"$work/$2"
  chmod +x "$work/$2"
}
counted "$BUGDROP_BIN" counted-bugdrop
baseline=${BASELINE_BIN:-}
if [[ -n $baseline ]]; then
  [[ -x $baseline ]] || { echo "no bugdrop binary at $baseline"; exit 1; }
  counted "$baseline" counted-baseline
fi

indexed_count() {  # DIR: reports in DIR's index file
  $python -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from reports").fetchone()[0])' \
    "$1/bugdrop-index.sqlite"
}

# DIR STORED: waits until DIR's index holds STORED reports, or has stopped growing for a
# second (the queue was full and dropped the rest, which wait for the backfill).
wait_indexed() {
  $python - "$1/bugdrop-index.sqlite" "$2" <<'PY'
import sqlite3, sys, time
db, want = sqlite3.connect(sys.argv[1]), int(sys.argv[2])
last, since = -1, time.time()
while True:
    n = db.execute("select count(*) from reports").fetchone()[0]
    if n >= want or time.time() - since > 1:
        print(n)
        break
    if n != last:
        last, since = n, time.time()
    time.sleep(0.05)
PY
}

run_side() {  # DIR WRAPPER: one wrk run against a fresh service in DIR; sets rate, stored, counts
  export PERF_OUT=$1/perf.txt
  BUGDROP_BIN=$work/$2 start_bugdrop "$1"
  local out service
  service=$(pgrep -P "$bd_pid")
  out=$("${on_load[@]}" wrk -t"$n_load_cpus" -c"$conns" -d"${secs}s" -s "$bench_dir/submit_small.lua" \
    "http://127.0.0.1:$bd_port/api/submit")
  rate=$(awk '/Requests\/sec/ {printf "%.0f", $2}' <<<"$out")
  stored=$(find "$1/bugs" -name details.log.gz | wc -l)
  counted=$stored
  if [[ -f $1/bugdrop-index.sqlite ]]; then
    indexed_at_end=$(indexed_count "$1")
    # The counts include the indexing: they are taken once the index has caught up,
    # and are per report it holds then.
    counted=$(wait_indexed "$1" "$stored")
  fi
  kill "$service"
  wait "$bd_pid" 2>/dev/null || true
  # perf's CSV: value,unit,event,...; the totals, CPU time in microseconds
  counts=$(awk -F, '
    $3 == "raw_syscalls:sys_enter" {s = $1} $3 == "context-switches" {c = $1} $3 == "task-clock" {t = $1}
    END {printf "%d %d %d", s, c, t * 1000}' "$PERF_OUT")
}

per_report() {  # 0 or 1 [COUNTS STORED COUNTED]: the round's counts per report without or with the index
  awk -v p="$plain_counts" -v q="${2:-$index_counts}" -v n="$plain_stored" -v m="${3:-$index_stored}" \
    -v k="${4:-$index_counted}" -v side="$1" 'BEGIN {
      split(p, a, " "); split(q, b, " ")
      for (i = 1; i <= 3; i++) { x[i] = a[i] / n; y[i] = x[i] + (b[i] - x[i] * m) / k }
      if (side) printf "%.1f %.2f %.1f", y[1], y[2], y[3]; else printf "%.1f %.2f %.1f", x[1], x[2], x[3] }'
}

echo "small JSON reports with and without report_index, $conns connections, $rounds rounds of ${secs}s${baseline:+, and $baseline with the index}; $cpu_note"
ratios=() plain_rates=() index_rates=() base_ratios=() base_rates=()
syscalls_plain=() syscalls_index=() switches_plain=() switches_index=() cpu_plain=() cpu_index=()
syscalls_base=() switches_base=() cpu_base=()
for round in $(seq "$rounds"); do
  plain=$work/plain-$round index=$work/index-$round base=$work/base-$round
  mkdir -p "$plain" "$index"
  echo "report_index: bugdrop-index.sqlite" >"$index/bugdrop.yaml"
  sides=(plain index)
  if [[ -n $baseline ]]; then
    mkdir -p "$base"
    cp "$index/bugdrop.yaml" "$base/bugdrop.yaml"
    sides=(plain index baseline)
  fi
  # Each side goes first in turn.
  for ((i = 0; i < (round - 1) % ${#sides[@]}; i++)); do sides=("${sides[@]:1}" "${sides[0]}"); done
  for side in "${sides[@]}"; do
    if [[ $side == plain ]]; then
      run_side "$plain" counted-bugdrop
      plain_counts=$counts plain_stored=$stored plain_rates+=("$rate")
    elif [[ $side == index ]]; then
      run_side "$index" counted-bugdrop
      index_counts=$counts index_stored=$stored index_counted=$counted index_rates+=("$rate")
      held="$indexed_at_end/$stored at the end of the load, $counted/$stored when counted"
    else
      run_side "$base" counted-baseline
      base_counts=$counts base_stored=$stored base_counted=$counted base_rates+=("$rate")
      base_held="$indexed_at_end/$stored at the end of the load, $counted/$stored when counted"
    fi
  done
  read -r s c t <<<"$(per_report 0)"
  syscalls_plain+=("$s") switches_plain+=("$c") cpu_plain+=("$t")
  read -r s c t <<<"$(per_report 1)"
  syscalls_index+=("$s") switches_index+=("$c") cpu_index+=("$t")
  ratios+=("$(ratio "${index_rates[-1]}" "${plain_rates[-1]}")")
  if [[ -n $baseline ]]; then
    read -r s c t <<<"$(per_report 1 "$base_counts" "$base_stored" "$base_counted")"
    syscalls_base+=("$s") switches_base+=("$c") cpu_base+=("$t")
    base_ratios+=("$(ratio "${base_rates[-1]}" "${plain_rates[-1]}")")
  fi
  rm -rf "$plain" "$index" "$base"
  # The deletion's own disk writes must not land on the next round's first run.
  sync -f "$work"
  echo "  round $round (${sides[0]} first): with index ${index_rates[-1]} reports/s (index held $held)," \
    "without ${plain_rates[-1]} reports/s: ${ratios[-1]}x; per report with/without: system calls" \
    "${syscalls_index[-1]}/${syscalls_plain[-1]}, context switches ${switches_index[-1]}/${switches_plain[-1]}," \
    "CPU us ${cpu_index[-1]}/${cpu_plain[-1]}"
  if [[ -n $baseline ]]; then
    echo "    baseline with index ${base_rates[-1]} reports/s (index held $base_held): ${base_ratios[-1]}x;" \
      "system calls ${syscalls_base[-1]}, context switches ${switches_base[-1]}, CPU us ${cpu_base[-1]}"
  fi
done
echo "  rates: with index median $(median "${index_rates[@]}") (spread $(spread "${index_rates[@]}")), without $(median "${plain_rates[@]}") (spread $(spread "${plain_rates[@]}"))"
record "small JSON reports with report_index (rate ratio per round)" x ">=0.9" - "${ratios[@]}"
record "system calls per small report with report_index" calls "<=1.1" "$(median "${syscalls_plain[@]}")" "${syscalls_index[@]}"
record "context switches per small report with report_index" switches "<=1.1" "$(median "${switches_plain[@]}")" "${switches_index[@]}"
record "CPU time per small report with report_index" us "<=1.1" "$(median "${cpu_plain[@]}")" "${cpu_index[@]}"
if [[ -n $baseline ]]; then
  echo "  baseline rates: with index median $(median "${base_rates[@]}") (spread $(spread "${base_rates[@]}"))"
  record "baseline: small JSON reports with report_index (rate ratio per round)" x ">=0.9" - "${base_ratios[@]}"
  record "baseline: system calls per small report with report_index" calls "<=1.1" "$(median "${syscalls_plain[@]}")" "${syscalls_base[@]}"
  record "baseline: context switches per small report with report_index" switches "<=1.1" "$(median "${switches_plain[@]}")" "${switches_base[@]}"
  record "baseline: CPU time per small report with report_index" us "<=1.1" "$(median "${cpu_plain[@]}")" "${cpu_base[@]}"
fi
