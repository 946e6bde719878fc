#!/usr/bin/env bash
# /health throughput and the cost of idle keep-alive connections, each against nginx
# serving a 2-byte file on the same machine in the same run (the anchor).
#
#   1. wrk, 64 keep-alive connections: requests/s and p99 latency.
#   2. 10,000 idle keep-alive connections held open (each has served one request):
#      server RSS, and /health p99 under wrk while they are held.
#
# Usage: bench/http_health.sh   (BUGDROP_BIN, BENCH_SECONDS, BENCH_IDLE, BENCH_WRK_THREADS)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${BUGDROP_BIN:-$here/../build/bugdrop}
seconds=${BENCH_SECONDS:-10}
idle=${BENCH_IDLE:-10000}
threads=${BENCH_WRK_THREADS:-4}
cores=$(nproc)
python=/usr/bin/python3

for tool in wrk nginx; do
  command -v $tool >/dev/null || { echo "$tool is not installed"; exit 1; }
done
[[ -x $bin ]] || { echo "no bugdrop binary at $bin"; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  $python -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1"; exit 1
}

rss_kib() {  # the summed RSS of a process and its children, in KiB
  local total=0 p
  for p in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    total=$((total + $(awk '/^VmRSS/ {print $2}' /proc/"$p"/status)))
  done
  echo $total
}

# wrk's p99 in milliseconds, from its --latency table.
p99_ms() {
  awk '$1 == "99%" {
    v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000;
    printf "%.3f", v }' "$1"
}
rps() { awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$1"; }

run_wrk() {  # port output-file
  wrk -t"$threads" -c64 -d"${seconds}s" --latency "http://127.0.0.1:$1/health" >"$2"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }

# --- nginx, the anchor
ngx_port=$(free_port)
mkdir -p "$work/www" "$work/nginx"
printf ok >"$work/www/health"
cat >"$work/nginx.conf" <<EOF
worker_processes $cores;
worker_rlimit_nofile 40000;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections $(( (idle + 1000) / cores + 2000 )); }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  server {
    listen 127.0.0.1:$ngx_port reuseport;
    root $work/www;
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work/nginx" &
ngx_pid=$!
pids+=($ngx_pid)

# --- bugdrop
bd_port=$(free_port)
mkdir -p "$work/bugdrop"
: >"$work/bugdrop/bugdrop.yaml"
(cd "$work/bugdrop" && exec "$bin" -config bugdrop.yaml -listen "127.0.0.1:$bd_port" \
  >stdout.txt 2>stderr.txt) &
bd_pid=$!
pids+=($bd_pid)

wait_port "$ngx_port"
wait_port "$bd_port"

echo "/health, 64 keep-alive connections, ${seconds}s, wrk -t$threads, $cores cores"
run_wrk "$ngx_port" "$work/ngx.wrk"
run_wrk "$bd_port" "$work/bd.wrk"
ngx_rps=$(rps "$work/ngx.wrk"); bd_rps=$(rps "$work/bd.wrk")
ngx_p99=$(p99_ms "$work/ngx.wrk"); bd_p99=$(p99_ms "$work/bd.wrk")
printf "  nginx (anchor): %8s req/s  p99 %7s ms\n" "$ngx_rps" "$ngx_p99"
printf "  bugdrop:        %8s req/s  p99 %7s ms   throughput ratio %s, p99 ratio %s\n" \
  "$bd_rps" "$bd_p99" "$(ratio "$bd_rps" "$ngx_rps")" "$(ratio "$bd_p99" "$ngx_p99")"

holder=
hold() {  # port: opens the idle connections; sets holder to the holder's pid
  local out=$work/hold.$1.out
  $python "$here/http_hold.py" 127.0.0.1 "$1" "$idle" >"$out" &
  holder=$!
  pids+=($holder)
  for _ in $(seq 1200); do
    grep -q ready "$out" 2>/dev/null && return 0
    kill -0 $holder 2>/dev/null || { echo "holder failed"; exit 1; }
    sleep 0.05
  done
  echo "holder did not get ready"; exit 1
}

echo
echo "$idle idle keep-alive connections held"
ngx_before=$(rss_kib "$ngx_pid"); bd_before=$(rss_kib "$bd_pid")
hold "$ngx_port"
sleep 2  # idle means idle: bugdrop sheds an idle connection's stack after a second
ngx_held=$(rss_kib "$ngx_pid")
run_wrk "$ngx_port" "$work/ngx-held.wrk"
kill "$holder"
hold "$bd_port"
sleep 2
bd_held=$(rss_kib "$bd_pid")
bd_threads=$(awk '/^Threads/ {print $2}' /proc/"$bd_pid"/status)
run_wrk "$bd_port" "$work/bd-held.wrk"
kill "$holder"

per_conn() { awk -v a="$1" -v b="$2" -v n="$idle" 'BEGIN { printf "%.1f", (b - a) / n }'; }
ngx_held_p99=$(p99_ms "$work/ngx-held.wrk"); bd_held_p99=$(p99_ms "$work/bd-held.wrk")
printf "  nginx (anchor): RSS %7d KiB -> %7d KiB (%s KiB per connection), p99 %s ms\n" \
  "$ngx_before" "$ngx_held" "$(per_conn "$ngx_before" "$ngx_held")" "$ngx_held_p99"
printf "  bugdrop:        RSS %7d KiB -> %7d KiB (%s KiB per connection, %s threads), p99 %s ms\n" \
  "$bd_before" "$bd_held" "$(per_conn "$bd_before" "$bd_held")" "$bd_threads" "$bd_held_p99"
printf "  ratios: RSS held %s, RSS per connection %s; p99 %s against nginx held, %s against bugdrop without them\n" \
  "$(ratio "$bd_held" "$ngx_held")" \
  "$(ratio "$(per_conn "$bd_before" "$bd_held")" "$(per_conn "$ngx_before" "$ngx_held")")" \
  "$(ratio "$bd_held_p99" "$ngx_held_p99")" "$(ratio "$bd_held_p99" "$bd_p99")"
