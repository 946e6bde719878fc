#!/usr/bin/env bash
# Small JSON reports: wrk posting ~1 KB reports (three data keys, no logs) on 64
# keep-alive connections, against submit_fs_anchor doing the same file-system work
# (day and report directory, one ~200-byte gzip file) on 64 threads. Both start every
# round on an empty store, take turns round by round, and run on the same CPUs.
# Goal: at least 0.7x the anchor's rate.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need wrk curl cc
secs=${SECONDS_RUN:-4}
rounds=${ROUNDS:-3}
conns=${CONNS:-64}

cc -O2 -pthread -o "$work/anchor" "$bench_dir/submit_fs_anchor.c"
echo "small JSON reports, $conns connections, $rounds rounds of ${secs}s; $cpu_note"
ours=() anchors=() per_core=()
for round in $(seq "$rounds"); do
  mkdir "$work/anchor-$round"
  anchors+=("$("${on_server[@]}" "$work/anchor" "$work/anchor-$round" "$conns" "$secs")")
  rm -rf "$work/anchor-$round"

  start_bugdrop "$work/svc-$round"
  out=$("${on_load[@]}" wrk -t"$n_load_cpus" -c"$conns" -d"${secs}s" -s "$bench_dir/submit_small.lua" \
    "http://127.0.0.1:$bd_port/api/submit")
  stop "$bd_pid"
  rate=$(awk '/Requests\/sec/ {printf "%.0f", $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  stored=$(find "$work/svc-$round/bugs" -name details.log.gz | wc -l)
  rm -rf "$work/svc-$round"
  ours+=("$rate")
  per_core+=("$(awk -v r="$rate" -v n="$n_server_cpus" 'BEGIN {printf "%.0f", r / n}')")
  echo "  round $round: bugdrop $rate reports/s ($stored stored${non2xx:+, $non2xx non-2xx}), anchor ${anchors[-1]} ops/s"
done
record "small JSON reports" reports/s ">=0.7" "$(median "${anchors[@]}")" "${ours[@]}"
echo "  per serving CPU: $(median "${per_core[@]}") reports/s ($n_server_cpus serving CPUs)"
