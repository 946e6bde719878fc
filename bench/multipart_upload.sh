#!/usr/bin/env bash
# Multipart upload throughput and memory, each figure next to its zlib anchor measured
# in the same run on the same bytes:
#   1. one plain "log" of 50 MiB, one connection, against gzip level 6 in one thread;
#   2. the same log as a "compressed-log", against inflate-then-deflate in one thread;
#   3. 32 concurrent plain uploads: peak server RSS above idle, and aggregate MB/s
#      against the single-thread anchor times min(32, cores).
# Environment: BUGDROP_BIN (default build/bugdrop), MULTIPART_BENCH_BYTES (log size),
# MULTIPART_BENCH_CLIENTS (concurrent uploads, default 32), MULTIPART_BENCH_RUNS (best of).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${BUGDROP_BIN:-$here/../build/bugdrop}
size=${MULTIPART_BENCH_BYTES:-52428800}
clients=${MULTIPART_BENCH_CLIENTS:-32}
runs=${MULTIPART_BENCH_RUNS:-3}
cores=$(nproc)

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$here/multipart_corpus.py" "$work/corpus.log" "$size"
python3 -c 'import gzip,sys; open(sys.argv[2],"wb").write(gzip.compress(open(sys.argv[1],"rb").read(), 6, mtime=0))' \
  "$work/corpus.log" "$work/corpus.log.gz"
cc -O2 -o "$work/anchor" "$here/multipart_zlib_anchor.c" -lz
echo "corpus: $size bytes of log, $(stat -c %s "$work/corpus.log.gz") bytes gzipped; $cores cores"

start_server() {
  local dir=$work/srv$1
  mkdir -p "$dir"
  : >"$dir/bugdrop.yaml"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  (cd "$dir" && exec "$bin" -config bugdrop.yaml -listen "127.0.0.1:$port" >stdout.txt 2>stderr.txt) &
  server_pid=$!
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "server did not start"; cat "$dir/stderr.txt"; exit 1
}
stop_server() {
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  server_pid=
  rm -rf "$work/srv$1"
}

# upload FIELD FILE NAME: prints seconds; fails unless the service answers {}.
upload() {
  local out answer=$work/answer.$BASHPID
  out=$(curl -s -H 'Expect:' -o "$answer" -w '%{http_code} %{time_total}' \
    -F "$1=@$2;filename=$3" "http://127.0.0.1:$port/api/submit")
  [[ ${out%% *} == 200 && $(cat "$answer") == "{}" ]] || { echo "upload failed: $out"; return 1; }
  echo "${out#* }"
}

best() { sort -g | head -1; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }
mbps() { python3 -c "import sys; print(f'{int(sys.argv[1]) / 1e6 / float(sys.argv[2]):.1f}')" "$1" "$2"; }

# The machine is shared: anchor and server runs alternate, and the best of each counts.
start_server 1
: >"$work/t.anchor" >"$work/t.plain" >"$work/t.reanchor" >"$work/t.gz"
for _ in $(seq "$runs"); do
  "$work/anchor" deflate "$work/corpus.log" >>"$work/t.anchor"
  upload log "$work/corpus.log" corpus.log >>"$work/t.plain"
  "$work/anchor" reinflate "$work/corpus.log.gz" >>"$work/t.reanchor"
  upload compressed-log "$work/corpus.log.gz" corpus.log.gz >>"$work/t.gz"
done
stop_server 1
anchor_deflate=$(sort -gr "$work/t.anchor" | head -1)
anchor_reinflate=$(sort -gr "$work/t.reanchor" | head -1)
plain=$(mbps "$size" "$(best <"$work/t.plain")")
gz=$(mbps "$size" "$(best <"$work/t.gz")")
echo "plain log, 1 connection:      $plain MB/s; anchor zlib -6 in one thread $anchor_deflate MB/s; ratio $(ratio "$plain" "$anchor_deflate") (goal >= 0.9)"
echo "compressed-log, 1 connection: $gz MB/s; anchor inflate+deflate in one thread $anchor_reinflate MB/s; ratio $(ratio "$gz" "$anchor_reinflate") (goal >= 0.9)"

scale=$((clients < cores ? clients : cores))
# What this machine gives right now with every core compressing: scale anchors at once.
t0=$(date +%s.%N)
for i in $(seq "$scale"); do "$work/anchor" deflate "$work/corpus.log" >/dev/null & done
wait
t1=$(date +%s.%N)
parallel_anchor=$(python3 -c "import sys; print(f'{int(sys.argv[1]) * int(sys.argv[2]) / 1e6 / (float(sys.argv[4]) - float(sys.argv[3])):.1f}')" "$size" "$scale" "$t0" "$t1")

start_server 2
idle_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status")
t0=$(date +%s.%N)
pids=()
for i in $(seq "$clients"); do
  upload log "$work/corpus.log" "c$i.log" >"$work/client.$i" &
  pids+=($!)
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done
t1=$(date +%s.%N)
peak_kb=$(awk '/^VmHWM/ {print $2}' "/proc/$server_pid/status")
stop_server 2
((failed == 0)) || { echo "some concurrent uploads failed"; cat "$work"/client.*; exit 1; }
wall=$(python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$t0" "$t1")
aggregate=$(mbps $((size * clients)) "$wall")
anchor_aggregate=$(python3 -c "import sys; print(f'{float(sys.argv[1]) * int(sys.argv[2]):.1f}')" "$anchor_deflate" "$scale")
echo "$clients concurrent plain logs: peak RSS $(((peak_kb - idle_kb) / 1024)) MiB above idle ($((idle_kb / 1024)) MiB idle; goal < 64 MiB)"
echo "$clients concurrent plain logs: $aggregate MB/s aggregate; anchor $anchor_deflate MB/s x $scale = $anchor_aggregate MB/s; ratio $(ratio "$aggregate" "$anchor_aggregate") (goal >= 0.8)"
echo "$clients concurrent plain logs: against $scale anchors run at once ($parallel_anchor MB/s): ratio $(ratio "$aggregate" "$parallel_anchor")"
