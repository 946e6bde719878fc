#!/usr/bin/env bash
# One large JSON report: a ~50 MiB body holding ten ~5 MiB logs, posted with curl to a
# fresh store each run. Wall time (curl's total, upload included) against zlib's
# gzip level 6 of the same log bytes in one thread, in-process (goal: at most 1.2x),
# the two taking turns; and the service's peak resident memory against the body size
# (goal: at most 3x).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need curl cc
runs=${RUNS:-3}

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

cc -O2 -o "$work/zlib" "$bench_dir/multipart_zlib_anchor.c" -lz
echo "one JSON report of $body_bytes bytes, ten logs, $log_bytes log bytes; $cpu_note"
ours=() anchors=() peaks=()
for run in $(seq "$runs"); do
  mbps=$("${on_anchor[@]}" "$work/zlib" deflate "$work/logs.raw")
  anchors+=("$(awk -v b="$log_bytes" -v m="$mbps" 'BEGIN {printf "%.3f", b / 1e6 / m}')")
  start_bugdrop "$work/svc-$run"
  t=$("${on_load[@]}" curl -s -o "$work/answer" -w '%{time_total}' -H 'Content-Type: application/json' \
    --data-binary @"$work/body.json" "http://127.0.0.1:$bd_port/api/submit")
  [[ $(cat "$work/answer") == "{}" ]] || { echo "unexpected answer: $(cat "$work/answer")"; exit 1; }
  peaks+=("$(awk -v s="$body_bytes" '/VmHWM/ {printf "%.2f", $2 * 1024 / s}' "/proc/$bd_pid/status")")
  stored=$(find "$work/svc-$run/bugs" -name 'console.*.log.gz' | wc -l)
  stop "$bd_pid"
  rm -rf "$work/svc-$run"
  [[ $stored -eq 10 ]] || { echo "expected 10 stored logs, found $stored"; exit 1; }
  ours+=("$t")
  echo "  run $run: bugdrop ${t}s, zlib ${anchors[-1]}s, peak RSS ${peaks[-1]}x the body"
done
record "large JSON report time" s "<=1.2" "$(median "${anchors[@]}")" "${ours[@]}"
record "large JSON report peak RSS / body" x "<=3" - "${peaks[@]}"
