#!/usr/bin/env bash
# Multipart upload throughput and memory, each figure next to its zlib anchor measured
# in the same run on the same bytes, the two taking turns:
#   1. one plain "log" of 50 MiB, one connection, against gzip level 6 in one thread;
#   2. the same log as a "compressed-log", against inflate-then-deflate in one thread;
#   3. 32 concurrent plain uploads: peak server RSS above idle, and aggregate MB/s
#      against as many single-thread anchors at once as there are serving CPUs.
# Environment: BUGDROP_BIN, MULTIPART_BENCH_BYTES (log size), MULTIPART_BENCH_CLIENTS
# (concurrent uploads, default 32), RUNS (3).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need curl cc
size=${MULTIPART_BENCH_BYTES:-52428800}
clients=${MULTIPART_BENCH_CLIENTS:-32}
runs=${RUNS:-3}

$python "$bench_dir/multipart_corpus.py" "$work/corpus.log" "$size"
$python -c 'import gzip,sys; open(sys.argv[2],"wb").write(gzip.compress(open(sys.argv[1],"rb").read(), 6, mtime=0))' \
  "$work/corpus.log" "$work/corpus.log.gz"
cc -O2 -o "$work/anchor" "$bench_dir/multipart_zlib_anchor.c" -lz
echo "corpus: $size bytes of log, $(stat -c %s "$work/corpus.log.gz") bytes gzipped; $cpu_note"

# upload FIELD FILE NAME: prints MB/s; fails unless the service answers {}.
upload() {
  local out answer=$work/answer.$BASHPID
  out=$("${on_load[@]}" curl -s -H 'Expect:' -o "$answer" -w '%{http_code} %{time_total}' \
    -F "$1=@$2;filename=$3" "http://127.0.0.1:$bd_port/api/submit")
  [[ ${out%% *} == 200 && $(cat "$answer") == "{}" ]] || { echo "upload failed: $out" >&2; return 1; }
  awk -v s="$size" -v t="${out#* }" 'BEGIN {printf "%.1f\n", s / 1e6 / t}'
}
now() { date +%s.%N; }

plain=() gz=() deflate=() reinflate=()
for run in $(seq "$runs"); do
  start_bugdrop "$work/srv-$run"
  deflate+=("$("${on_anchor[@]}" "$work/anchor" deflate "$work/corpus.log")")
  plain+=("$(upload log "$work/corpus.log" corpus.log)")
  reinflate+=("$("${on_anchor[@]}" "$work/anchor" reinflate "$work/corpus.log.gz")")
  gz+=("$(upload compressed-log "$work/corpus.log.gz" corpus.log.gz)")
  stop "$bd_pid"
  rm -rf "$work/srv-$run"
done
record "plain log upload" MB/s ">=0.9" "$(median "${deflate[@]}")" "${plain[@]}"
record "compressed-log upload" MB/s ">=0.9" "$(median "${reinflate[@]}")" "${gz[@]}"

scale=$((clients < n_server_cpus ? clients : n_server_cpus))
aggregate=() parallel=() above_idle=()
for run in $(seq "$runs"); do
  # What the serving CPUs give right now with every one of them compressing.
  t0=$(now)
  apids=()
  for _ in $(seq "$scale"); do "${on_server[@]}" "$work/anchor" deflate "$work/corpus.log" >/dev/null & apids+=($!); done
  for p in "${apids[@]}"; do wait "$p"; done
  t1=$(now)
  parallel+=("$(awk -v s="$size" -v n="$scale" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", s * n / 1e6 / (b - a)}')")

  start_bugdrop "$work/conc-$run"
  idle_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$bd_pid/status")
  t0=$(now)
  cpids=()
  for i in $(seq "$clients"); do upload log "$work/corpus.log" "c$i.log" >/dev/null & cpids+=($!); done
  failed=0
  for p in "${cpids[@]}"; do wait "$p" || failed=1; done
  t1=$(now)
  peak_kb=$(awk '/^VmHWM/ {print $2}' "/proc/$bd_pid/status")
  stop "$bd_pid"
  rm -rf "$work/conc-$run"
  ((failed == 0)) || { echo "some concurrent uploads failed"; exit 1; }
  aggregate+=("$(awk -v s="$size" -v n="$clients" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", s * n / 1e6 / (b - a)}')")
  above_idle+=($(((peak_kb - idle_kb) / 1024)))
done
record "$clients concurrent uploads, aggregate" MB/s ">=0.8" "$(median "${parallel[@]}")" "${aggregate[@]}"
record "$clients concurrent uploads, RSS above idle" MiB "<=64" - "${above_idle[@]}"
