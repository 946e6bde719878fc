#!/usr/bin/env bash
# /health throughput and the cost of idle keep-alive connections, each against nginx
# serving a 2-byte file with one worker per serving CPU, in the same run, on the same
# CPUs.
#
#   1. wrk, 64 keep-alive connections: requests/s, p99 latency and server CPU time per
#      request, nginx and bugdrop taking turns for ROUNDS rounds.
#   2. 10,000 idle keep-alive connections held open (each has served one request):
#      server RSS, and /health p99 under wrk while they are held.
#
# Environment: BUGDROP_BIN, BENCH_SECONDS (10), BENCH_IDLE (10000), ROUNDS (3).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need wrk nginx curl
secs=${BENCH_SECONDS:-10}
idle=${BENCH_IDLE:-10000}
rounds=${ROUNDS:-3}
tick=$(getconf CLK_TCK)

rss_kib() { awk '/^VmRSS/ {s += $2} END {print s}' /proc/"$1"/status $(for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do echo /proc/"$c"/status; done); }
cpu_ticks() {  # user + system ticks of a process and its children
  local total=0 p rest
  for p in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    rest=$(cat /proc/"$p"/stat 2>/dev/null) || continue
    rest=${rest##*) }
    read -r -a f <<<"$rest"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}
# wrk's p99 in milliseconds, from its --latency table.
p99_ms() {
  awk '$1 == "99%" {
    v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000;
    printf "%.3f", v }' "$1"
}
# measure PORT PID OUT: wrk on the load CPUs; prints "req/s p99-ms cpu-us-per-request"
measure() {
  local before after
  before=$(cpu_ticks "$2")
  "${on_load[@]}" wrk -t"$n_load_cpus" -c64 -d"${secs}s" --latency "http://127.0.0.1:$1/health" >"$3"
  after=$(cpu_ticks "$2")
  awk -v c=$((after - before)) -v hz="$tick" -v p99="$(p99_ms "$3")" '
    /^Requests\/sec:/ {r = $2} /requests in/ {t = $1}
    END {printf "%.0f %s %.2f\n", r, p99, (t ? c / hz * 1e6 / t : 0)}' "$3"
}

ngx_port=$(free_port)
mkdir -p "$work/www" "$work/nginx"
printf ok >"$work/www/health"
cat >"$work/nginx.conf" <<CONF
worker_processes $n_server_cpus;
worker_rlimit_nofile 40000;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections $(( (idle + 1000) / n_server_cpus + 2000 )); }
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
CONF
spawn "${on_server[@]}" nginx -c "$work/nginx.conf" -p "$work/nginx"
ngx_pid=$spawned_pid
wait_port "$ngx_port"
start_bugdrop "$work/bugdrop"

echo "/health, 64 keep-alive connections, ${secs}s, $rounds rounds; $cpu_note"
bd_rps=() ngx_rps=() bd_p99=() ngx_p99=() bd_cpu=() ngx_cpu=()
for round in $(seq "$rounds"); do
  read -r r p c < <(measure "$ngx_port" "$ngx_pid" "$work/ngx.wrk")
  ngx_rps+=("$r") ngx_p99+=("$p") ngx_cpu+=("$c")
  read -r r p c < <(measure "$bd_port" "$bd_pid" "$work/bd.wrk")
  bd_rps+=("$r") bd_p99+=("$p") bd_cpu+=("$c")
  echo "  round $round: bugdrop $r req/s p99 $p ms $c us/req; nginx ${ngx_rps[-1]} req/s p99 ${ngx_p99[-1]} ms ${ngx_cpu[-1]} us/req"
done
record "/health requests/s" req/s ">=1.0" "$(median "${ngx_rps[@]}")" "${bd_rps[@]}"
record "/health CPU per request" us "<=1.0" "$(median "${ngx_cpu[@]}")" "${bd_cpu[@]}"
record "/health p99" ms "<=1.0" "$(median "${ngx_p99[@]}")" "${bd_p99[@]}"

holder=
hold() {  # port: opens the idle connections; sets holder to the holder's pid
  local out=$work/hold.$1.out
  spawn "${on_load[@]}" $python "$bench_dir/http_hold.py" 127.0.0.1 "$1" "$idle" >"$out"
  holder=$spawned_pid
  for _ in $(seq 1200); do
    grep -q ready "$out" 2>/dev/null && return 0
    kill -0 "$holder" 2>/dev/null || { echo "holder failed"; cat "$out"; exit 1; }
    sleep 0.05
  done
  echo "holder did not get ready"
  exit 1
}
# held PORT PID: holds the idle connections and prints "rss-before rss-held" then
# measures p99 ROUNDS times into held.PORT.*
held() {
  local before after
  before=$(rss_kib "$2")
  hold "$1"
  sleep 2  # idle means idle: bugdrop gives back an idle connection's stack after a second
  after=$(rss_kib "$2")
  for round in $(seq "$rounds"); do measure "$1" "$2" "$work/held.wrk" | awk '{print $2}' >>"$work/held.$1"; done
  stop "$holder"
  echo "$before $after"
}
echo
echo "$idle idle keep-alive connections held"
read -r ngx_before ngx_held < <(held "$ngx_port" "$ngx_pid")
read -r bd_before bd_held < <(held "$bd_port" "$bd_pid")
mapfile -t ngx_held_p99 <"$work/held.$ngx_port"
mapfile -t bd_held_p99 <"$work/held.$bd_port"
echo "  nginx (anchor): RSS $ngx_before KiB -> $ngx_held KiB; bugdrop: $bd_before KiB -> $bd_held KiB"
record "RSS with $idle idle connections" MiB "<=250" - "$(((bd_held + 1023) / 1024))"
record "/health p99 with $idle idle connections" ms "<=5" - "${bd_held_p99[@]}"
echo "  (nginx held: p99 median $(median "${ngx_held_p99[@]}") ms)"
