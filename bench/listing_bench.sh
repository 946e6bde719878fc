#!/usr/bin/env bash
# Listing throughput against nginx (autoindex on, one worker per core) serving the same
# files in the same run, with wrk at 64 keep-alive connections: a report directory
# listing, a 100 KB .png, a 1 MB .gz sent as stored, a 64 KiB range of a 5 MB file.
# Prints req/s and server CPU time per request for both and their ratios. Then the
# speed of decompression on the fly against zlib inflate in one thread.
#
# Env: BUGDROP_BIN (default build/bugdrop), SECONDS_EACH (default 5), CONNS (64).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${BUGDROP_BIN:-$here/../build/bugdrop}
secs=${SECONDS_EACH:-5}
conns=${CONNS:-64}
threads=${WRK_THREADS:-8}
cores=$(nproc)
tick=$(getconf CLK_TCK)

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (make bench installs it)"; exit 1; }
done
[[ -x $bin ]] || { echo "missing $bin"; exit 1; }

work=$(mktemp -d)
bugdrop_pid=
nginx_pid=
cleanup() {
  set +e  # a server killed here exits non-zero; everything below must still run
  if [[ -n $bugdrop_pid ]]; then kill "$bugdrop_pid" 2>/dev/null; wait "$bugdrop_pid" 2>/dev/null; fi
  if [[ -n $nginx_pid ]]; then kill -TERM "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; fi
  rm -rf "$work"
  return 0
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The report store: one report directory as a submission leaves it, plus the files the
# figures are about.
report=2024-03-05/142301-K7QZ2MBA
mkdir -p "$work/bugs/$report"
/usr/bin/python3 - "$work/bugs/$report" <<'EOF'
import gzip, os, random, sys
d = sys.argv[1]
rnd = random.Random(1)
words = [("w%d" % i).encode() for i in range(2000)]
def log_text(n):
    out, size, i = [], 0, 0
    while size < n:
        line = b"2024-03-05 14:23:%02d.%03d INFO " % (i % 60, i % 1000) + b" ".join(rnd.choice(words) for _ in range(12)) + b"\n"
        out.append(line); size += len(line); i += 1
    return b"".join(out)
# One MiB of text repeated: the repeats lie far outside deflate's 32 KiB window, so the
# stream compresses like one long distinct log.
mib = log_text(1 << 20)
def write_gz(name, data):
    open(os.path.join(d, name), "wb").write(gzip.compress(data, 6))
write_gz("details.log.gz", b"it broke\n\nNumber of logs: 3\n")
for i in range(3):
    write_gz("console.%d.log.gz" % i, mib[: 20000 * (i + 1)])
# About 1 MB compressed: random bytes inside keep the ratio low.
write_gz("big.log.gz", mib[:500_000] + os.urandom(880_000))
write_gz("huge.log.gz", mib * 64)
open(os.path.join(d, "screenshot.png"), "wb").write(os.urandom(100 * 1000))
open(os.path.join(d, "video.png"), "wb").write(os.urandom(5 * 1024 * 1024))
EOF
chmod -R a+rX "$work"

# bugdrop in the store's parent directory.
bport=$(free_port)
: >"$work/empty.yaml"
(cd "$work" && exec "$bin" -config empty.yaml -listen "127.0.0.1:$bport" >/dev/null 2>"$work/bugdrop.log") &
bugdrop_pid=$!

# nginx on the same files, under its own prefix and pid file.
nport=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $cores;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  scgi_temp_path $work/nginx/scgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  types { image/png png; }
  default_type text/plain;
  server {
    listen 127.0.0.1:$nport;
    location /api/listing/ {
      alias $work/bugs/;
      autoindex on;
    }
  }
}
EOF
nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!

for port in "$bport" "$nport"; do
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/listing/" && break
    sleep 0.05
  done
done

# CPU ticks (user + system) of a process and its direct children (nginx workers).
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(ps -o pid= --ppid "$1"); do
    read -r -a f <"/proc/$pid/stat" || continue
    # Fields 14 and 15 (utime, stime), counted after the parenthesised command name.
    local rest=${f[*]}
    rest=${rest##*) }
    read -r -a g <<<"$rest"
    total=$((total + g[11] + g[12]))
  done
  echo "$total"
}

# run NAME PORT PID PATH [HEADER...] -> "reqs_per_sec cpu_us_per_req"
run() {
  local port=$1 pid=$2 path=$3
  shift 3
  local hdr=()
  for h in "$@"; do hdr+=(-H "$h"); done
  local before after out rps total
  before=$(cpu_ticks "$pid")
  out=$(wrk -t "$threads" -c "$conns" -d "${secs}s" "${hdr[@]}" "http://127.0.0.1:$port$path")
  after=$(cpu_ticks "$pid")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then echo "non-2xx answers for $path on $port" >&2; fi
  awk -v r="$rps" -v t="$total" -v c=$((after - before)) -v hz="$tick" \
    'BEGIN { printf "%.0f %.1f\n", r, (t > 0 ? c / hz * 1e6 / t : 0) }'
}

echo "listing bench: $cores cores, $conns connections, ${secs}s each, wrk -t $threads"
printf '%-26s %12s %12s %8s %14s %14s %8s\n' case "bugdrop r/s" "nginx r/s" ratio \
  "bugdrop us/req" "nginx us/req" ratio
bench_case() {
  local name=$1 bpath=$2 npath=$3
  shift 3
  read -r brps bcpu < <(run "$bport" "$bugdrop_pid" "$bpath" "$@")
  read -r nrps ncpu < <(run "$nport" "$nginx_pid" "$npath" "$@")
  awk -v n="$name" -v br="$brps" -v nr="$nrps" -v bc="$bcpu" -v nc="$ncpu" 'BEGIN {
    printf "%-26s %12d %12d %7.2fx %14.1f %14.1f %7.2fx\n", n, br, nr, (nr ? br / nr : 0), bc, nc, (nc ? bc / nc : 0) }'
}
base=/api/listing/$report
bench_case "report listing" "$base/" "$base/"
bench_case "100 KB .png" "$base/screenshot.png" "$base/screenshot.png"
bench_case "1 MB .gz as stored" "$base/big.log.gz" "$base/big.log.gz" "Accept-Encoding: gzip"
bench_case "64 KiB range of 5 MB" "$base/video.png" "$base/video.png" "Range: bytes=1048576-1114111"
echo "(r/s ratio: bugdrop/nginx, goal >= 1.0; CPU/request ratio: bugdrop/nginx, goal <= 1.0)"

# Decompression on the fly: one client, the decompressed body of a 64 MiB log.
huge=$work/bugs/$report/huge.log.gz
plain_size=$(/usr/bin/python3 -c 'import gzip,sys; print(len(gzip.decompress(open(sys.argv[1],"rb").read())))' "$huge")
# The anchor: zlib's inflate in one thread, file in memory, output discarded in
# 256 KiB blocks as the server sends them.
gcc -O2 -o "$work/inflate" "$here/listing_inflate.c" -lz
zlib_s=$("$work/inflate" "$huge" "$plain_size")
best=
for _ in 1 2 3; do
  t=$(curl -s -o /dev/null -w '%{time_total} %{size_download}' "http://127.0.0.1:$bport$base/huge.log.gz")
  read -r secs_taken got <<<"$t"
  [[ $got == "$plain_size" ]] || { echo "decompressed size $got, want $plain_size"; exit 1; }
  if [[ -z $best ]] || awk -v a="$secs_taken" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$secs_taken; fi
done
awk -v s="$plain_size" -v z="$zlib_s" -v b="$best" 'BEGIN {
  zm = s / z / 1e6; bm = s / b / 1e6
  printf "decompression on the fly: bugdrop %.0f MB/s, zlib inflate (one thread) %.0f MB/s, ratio %.2fx (goal >= 0.8)\n", bm, zm, bm / zm }'
