#!/usr/bin/env bash
# Tarball download throughput: a ~30 MB report directory (compressed logs and a few
# images) fetched as ?format=tar.gz, against `tar -cf - DIR | gzip -6` run in the same
# way on the same files; both pinned to one core. Also the service's peak memory after
# downloading the report and after downloading a report four times larger, to show
# that the archive is streamed.
set -euo pipefail
BIN=${BUGDROP_BIN:-$(dirname "$0")/../build/bugdrop}
RUNS=${RUNS:-5}
CORE=${CORE:-1}
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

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

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
: >"$work/bugdrop.yaml"
(cd "$work" && exec taskset -c "$CORE" "$BIN" -config bugdrop.yaml -listen "127.0.0.1:$port" \
  >"$work/stdout" 2>"$work/stderr") &
pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.05; done
url=http://127.0.0.1:$port/api/listing/2024-01-01

# Median wall time of a command over RUNS runs, in seconds.
median() {
  local times=()
  for _ in $(seq "$RUNS"); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@"
    t1=$(date +%s.%N)
    times+=("$(awk -v a="$t1" -v b="$t0" 'BEGIN {print a - b}')")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
anchor() { taskset -c "$CORE" sh -c "tar -cf - -C '$(dirname "$small")' '$(basename "$small")' | gzip -6 >/dev/null"; }
ours() { curl -sf -o /dev/null "$url/000000-BENCHAAAA?format=tar.gz"; }

# Both read the same files: warm the page cache once first.
ours; anchor
t_anchor=$(median anchor)
t_ours=$(median ours)
hwm_small=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
curl -sf -o /dev/null "$url/000001-BENCHBBBB?format=tar.gz"
hwm_large=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
grep -q "Error streaming tarball" "$work/stderr" && { echo "service logged an error:"; cat "$work/stderr"; exit 1; }

awk -v b="$bytes" -v ta="$t_anchor" -v to="$t_ours" -v hs="$hwm_small" -v hl="$hwm_large" \
    -v lb="$large_bytes" 'BEGIN {
  printf "report directory: %.1f MB, median of runs, one core each\n", b / 1e6
  printf "  anchor tar -cf - | gzip -6: %7.1f MB/s\n", b / 1e6 / ta
  printf "  bugdrop ?format=tar.gz:     %7.1f MB/s   ratio %.2fx (goal >= 1.0x)\n", b / 1e6 / to, ta / to
  printf "peak RSS after %.0f MB report: %d KiB; after %.0f MB report: %d KiB (growth %d KiB)\n",
         b / 1e6, hs, lb / 1e6, hl, hl - hs
}'
