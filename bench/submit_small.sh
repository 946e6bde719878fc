#!/usr/bin/env bash
# Small JSON reports: wrk posting ~1 KB reports (three data keys, no logs) on 64
# keep-alive connections, against submit_fs_anchor doing the same file-system work
# (day and report directory, one ~200-byte gzip file) on 64 threads in a directory of
# the same file system. Anchor and service take turns for ROUNDS rounds, so a busy
# machine hits both alike; prints each round and the median ratio (goal: >= 0.7).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BIN=${BUGDROP_BIN:-$here/../build/bugdrop}
SECONDS_RUN=${SECONDS_RUN:-4}
ROUNDS=${ROUNDS:-5}
CONNS=${CONNS:-64}
THREADS=${WRK_THREADS:-4}
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -pthread -o "$work/anchor" "$here/submit_fs_anchor.c"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir "$work/svc"
: > "$work/svc/bugdrop.yaml"
(cd "$work/svc" && exec "$BIN" -config bugdrop.yaml -listen "127.0.0.1:$port" >stdout.txt 2>stderr.txt) &
pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/health" && break
  sleep 0.05
done

echo "small JSON reports, $CONNS connections, $ROUNDS rounds of ${SECONDS_RUN}s"
ratios=()
for round in $(seq "$ROUNDS"); do
  mkdir "$work/anchor-dir"
  anchor=$("$work/anchor" "$work/anchor-dir" "$CONNS" "$SECONDS_RUN")
  rm -rf "$work/anchor-dir"
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${SECONDS_RUN}s" -s "$here/submit_small.lua" \
    "http://127.0.0.1:$port/api/submit")
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  ratio=$(awk -v a="$rate" -v b="$anchor" 'BEGIN { printf "%.2f", a / b }')
  ratios+=("$ratio")
  echo "  round $round: bugdrop $rate req/s${non2xx:+ ($non2xx non-2xx)}, anchor $anchor ops/s, ratio ${ratio}x"
done
stored=$(find "$work/svc/bugs" -name details.log.gz | wc -l)
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "  $stored reports stored"
echo "  median ratio: ${median}x of the anchor (goal >= 0.70)"
