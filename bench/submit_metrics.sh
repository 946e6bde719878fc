#!/usr/bin/env bash
# What metrics cost the intake: the small JSON reports of submit_small.sh posted by wrk
# on 64 keep-alive connections, to bugdrop without metrics (the anchor) and with
# metrics_listen set and a scrape every second, taking turns round by round.
# Goal: with metrics at least 0.97x the rate without.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need wrk curl
secs=${SECONDS_RUN:-4}
rounds=${ROUNDS:-5}
conns=${CONNS:-64}

run_round() {  # DIR: one wrk run against a started bugdrop; prints reports/s
  local out
  out=$("${on_load[@]}" wrk -t"$n_load_cpus" -c"$conns" -d"${secs}s" -s "$bench_dir/submit_small.lua" \
    "http://127.0.0.1:$bd_port/api/submit")
  awk '/Requests\/sec/ {printf "%.0f", $2}' <<<"$out"
}

run_off() {
  start_bugdrop "$work/off-$round"
  off+=("$(run_round)")
  stop "$bd_pid"
}

run_on() {
  mkdir -p "$work/on-$round"
  printf 'metrics_listen: 127.0.0.1:0\n' >"$work/on-$round/bugdrop.yaml"
  start_bugdrop "$work/on-$round"
  scrape=$(grep -o 'Serving metrics on [^ ]*' "$work/on-$round/stderr.txt" | cut -d' ' -f4)
  spawn bash -c "while curl -sf -o /dev/null http://$scrape; do sleep 1; done"
  scraper=$spawned_pid
  on+=("$(run_round)")
  stop "$scraper"
  stored=$(curl -sf "http://$scrape" | awk '/^bugdrop_reports_total\{app="other",outcome="stored"\}/ {print $2}')
  stop "$bd_pid"
}

echo "small JSON reports with and without metrics, $conns connections, $rounds rounds of ${secs}s; $cpu_note"
off=() on=()
for round in $(seq "$rounds"); do
  # Each goes first in every other round, and both stores go only after both runs, so
  # neither run meets the other's clean-up on the disk.
  if ((round % 2)); then run_off; run_on; else run_on; run_off; fi
  rm -rf "$work/off-$round" "$work/on-$round"
  echo "  round $round: without metrics ${off[-1]} reports/s, with ${on[-1]} reports/s ($stored counted)"
done
record "small JSON reports with metrics" reports/s ">=0.97" "$(median "${off[@]}")" "${on[@]}"
