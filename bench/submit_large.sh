#!/usr/bin/env bash
# One large JSON report: a ~50 MiB body holding ten ~5 MiB logs, posted with curl to
# a fresh service. Wall time (curl's total, upload included) against `gzip -6` of the
# same log bytes written to a file on the same file system (goal: at most 1.2x), and
# the service's peak resident memory against the body size (goal: at most 3x).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BIN=${BUGDROP_BIN:-$here/../build/bugdrop}
RUNS=${RUNS:-3}
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 - "$work" <<'PY'
import json, random, sys
d = sys.argv[1]
rng = random.Random(1)
words = ["%x" % rng.getrandbits(rng.choice((8, 16, 24, 32))) for _ in range(5000)]
tags = ["ActivityManager", "NetworkClient", "SyncAdapter", "RenderThread", "Choreographer"]
def log(n):
    out, size, t = [], 0, 1700000000.0
    while size < n:
        t += rng.random()
        line = "%.3f %s/%s(%d): %s\n" % (t, rng.choice("DIWE"), rng.choice(tags),
                                         rng.randint(100, 30000),
                                         " ".join(rng.choice(words) for _ in range(rng.randint(4, 14))))
        out.append(line)
        size += len(line)
    return "".join(out)
logs = [log(5_000_000) for _ in range(10)]
with open(d + "/logs.raw", "w") as f:
    f.write("".join(logs))
body = {"text": "Large report", "app": "bench", "version": "1.0", "user_agent": "curl",
        "data": {"device": "bench"},
        "logs": [{"id": "console.%d.log" % i, "lines": l} for i, l in enumerate(logs)]}
with open(d + "/body.json", "w") as f:
    json.dump(body, f)
PY
body_bytes=$(stat -c %s "$work/body.json")
log_bytes=$(stat -c %s "$work/logs.raw")

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
anchor_times=()
for _ in $(seq "$RUNS"); do
  s=$(date +%s.%N)
  gzip -6 -c "$work/logs.raw" > "$work/anchor.gz"
  e=$(date +%s.%N)
  anchor_times+=("$(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f", e - s }')")
  rm -f "$work/anchor.gz"
done

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir "$work/svc"
: > "$work/svc/bugdrop.yaml"
(cd "$work/svc" && exec "$BIN" -config bugdrop.yaml -listen "127.0.0.1:$port" >stdout.txt 2>stderr.txt) &
pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/health" && break
  sleep 0.05
done
service_times=()
for _ in $(seq "$RUNS"); do
  t=$(curl -s -o "$work/answer" -w '%{time_total}' -H 'Content-Type: application/json' \
    --data-binary @"$work/body.json" "http://127.0.0.1:$port/api/submit")
  [[ $(cat "$work/answer") == "{}" ]] || { echo "unexpected answer: $(cat "$work/answer")"; exit 1; }
  service_times+=("$t")
done
hwm_kb=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
stored=$(find "$work/svc/bugs" -name 'console.*.log.gz' | wc -l)
[[ $stored -eq $((10 * RUNS)) ]] || { echo "expected $((10 * RUNS)) stored logs, found $stored"; exit 1; }

a=$(printf '%s\n' "${anchor_times[@]}" | median)
b=$(printf '%s\n' "${service_times[@]}" | median)
echo "one JSON report of $body_bytes bytes, ten logs, $log_bytes log bytes; median of $RUNS"
echo "  bugdrop:  ${b}s (runs: ${service_times[*]})"
echo "  anchor:   ${a}s gzip -6 of the log bytes (runs: ${anchor_times[*]})"
awk -v a="$a" -v b="$b" 'BEGIN { printf "  time ratio:   %.2fx of the anchor (goal <= 1.20)\n", b / a }'
awk -v h="$hwm_kb" -v s="$body_bytes" \
  'BEGIN { printf "  peak RSS:     %.1f MiB, %.2fx the body (goal <= 3.00)\n", h / 1024, h * 1024 / s }'
