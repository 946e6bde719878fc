#!/usr/bin/env bash
# Tarball download throughput: a ~30 MB report directory (compressed logs and a few
# images) fetched as ?format=tar.gz, against `tar -cf - DIR | gzip -6` on one serving
# CPU on the same files, the two taking turns. Also the service's peak memory after
# downloading the report and after downloading a report four times larger, to show
# that the archive is streamed.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need curl tar gzip
runs=${RUNS:-5}

small=$work/bugs/2024-01-01/000000-BENCHAAAA
large=$work/bugs/2024-01-01/000001-BENCHBBBB
mkdir -p "$small" "$large"
/usr/bin/python3 - "$small" <<'PY'
import gzip, os, random, sys
d = sys.argv[1]
rng = random.Random(1)
words = [("%x" % rng.getrandbits(rng.choice((8, 16, 24, 32)))) for _ in range(5000)]
words += ["INFO", "DEBUG", "WARN", "request", "completed", "user", "session", "ms"]
def log(n):
    lines = []
    size = 0
    t = 1700000000
    while size < n:
        t += rng.randint(0, 3)
        line = "%d.%03d %s %s\n" % (t, rng.randint(0, 999), rng.choice(words[-8:]),
                                    " ".join(rng.choice(words) for _ in range(rng.randint(4, 14))))
        lines.append(line)
        size += len(line)
    return "".join(lines).encode()
for i in range(8):
    with open(os.path.join(d, "console.%d.log.gz" % i), "wb") as f:
        f.write(gzip.compress(log(7_500_000), compresslevel=6, mtime=0))
for i in range(3):
    with open(os.path.join(d, "screen%d.png" % i), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + os.urandom(1_500_000))
with open(os.path.join(d, "details.log.gz"), "wb") as f:
    f.write(gzip.compress(b"Something broke\n\nNumber of logs: 8\nApplication: bench\n", mtime=0))
PY
for i in 1 2 3 4; do
  for f in "$small"/*; do cp "$f" "$large/$i-$(basename "$f")"; done
done
bytes=$(du -sb "$small" | cut -f1)
large_bytes=$(du -sb "$large" | cut -f1)

start_bugdrop "$work"
pid=$bd_pid
url=http://127.0.0.1:$bd_port/api/listing/2024-01-01
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  awk -v a="$t1" -v b="$t0" 'BEGIN {print a - b}'
}
anchor() { "${on_anchor[@]}" sh -c "tar -cf - -C '$(dirname "$small")' '$(basename "$small")' | gzip -6 >/dev/null"; }
ours() { "${on_load[@]}" curl -sf -o /dev/null "$url/000000-BENCHAAAA?format=tar.gz"; }

# Both read the same files: warm the page cache once first.
ours
anchor
echo "report directory: $bytes bytes; $cpu_note"
mine=() theirs=()
for _ in $(seq "$runs"); do
  theirs+=("$(awk -v b="$bytes" -v t="$(seconds anchor)" 'BEGIN {printf "%.1f", b / 1e6 / t}')")
  mine+=("$(awk -v b="$bytes" -v t="$(seconds ours)" 'BEGIN {printf "%.1f", b / 1e6 / t}')")
done
hwm_small=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
curl -sf -o /dev/null "$url/000001-BENCHBBBB?format=tar.gz"
hwm_large=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
grep -q "Error streaming tarball" "$work/stderr.txt" && { echo "service logged an error:"; cat "$work/stderr.txt"; exit 1; }
record "tarball download" MB/s ">=1.0" "$(median "${theirs[@]}")" "${mine[@]}"
record "tarball peak RSS growth for a 4x larger report" MiB "<=8" - $(((hwm_large - hwm_small) / 1024))
