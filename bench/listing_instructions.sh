#!/usr/bin/env bash
# Instructions per request of the listing against nginx (autoindex on), counted by
# valgrind's callgrind, which the machine's load does not change: every instruction of
# the server (all of bugdrop's threads, nginx's single process) over REQUESTS (2000)
# requests on one keep-alive connection, after one request to warm up, for the cases
# of listing_bench.sh. Counting starts and ends with callgrind_control around the
# requests, so start-up and shut-down stay out.
#
# Env: BUGDROP_BIN, REQUESTS (default 2000).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need valgrind callgrind_control nginx curl gzip
requests=${REQUESTS:-2000}

# One report directory as a submission leaves it, plus the files the figures are
# about: a 100 KB .png, about 1 MB of .gz, a 5 MB file for the range.
report=2024-03-05/142301-K7QZ2MBA
dir=$work/bugs/$report
mkdir -p "$dir"
printf 'it broke\n\nNumber of logs: 3\n' | gzip -6 >"$dir/details.log.gz"
for i in 0 1 2; do seq 1 $((3000 * (i + 1))) | gzip -6 >"$dir/console.$i.log.gz"; done
head -c 1000000 /dev/urandom | gzip -1 >"$dir/big.log.gz"
head -c 100000 /dev/urandom >"$dir/screenshot.png"
head -c $((5 << 20)) /dev/urandom >"$dir/video.png"
chmod -R a+rX "$work"

# serve_counted NAME CMD...: starts CMD under callgrind, its counts written to
# $work/NAME.cg.N at each dump; sets cg_pid.
serve_counted() {
  local name=$1
  shift
  spawn valgrind --tool=callgrind --callgrind-out-file="$work/$name.cg" "$@" >"$work/$name.out" 2>&1
  cg_pid=$spawned_pid
}

# bugdrop in the store's parent directory (under valgrind itself, not behind a
# command that would exec it), tried on another port should the chosen one be taken
# before it binds.
cd "$work"
: >bugdrop.yaml
for attempt in 1 2 3 4 5; do
  bport=$(free_port)
  serve_counted bugdrop "$BUGDROP_BIN" -config bugdrop.yaml -listen "127.0.0.1:$bport"
  bugdrop_pid=$cg_pid
  for _ in $(seq 300); do
    curl -sf -o /dev/null "http://127.0.0.1:$bport/health" && break 2
    kill -0 "$bugdrop_pid" 2>/dev/null || break
    sleep 0.1
  done
  stop "$bugdrop_pid"
  ((attempt < 5)) || { echo "bugdrop did not start under valgrind:"; cat "$work/bugdrop.out"; exit 1; }
done

nport=$(free_port)
listing_nginx_conf "master_process off;"
serve_counted nginx nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf"
nginx_pid=$cg_pid
for _ in $(seq 300); do
  curl -s -o /dev/null "http://127.0.0.1:$nport/api/listing/" && break
  sleep 0.1
done

# counted NAME PID PORT PATH [HEADER]: instructions per request of one server.
counted() {
  local name=$1 pid=$2 port=$3 path=$4 header=${5:-} urls=() total dump
  for _ in $(seq "$requests"); do urls+=(-o /dev/null "http://127.0.0.1:$port$path"); done
  curl -s -o /dev/null ${header:+-H "$header"} "http://127.0.0.1:$port$path"
  callgrind_control -z "$pid" >/dev/null 2>&1
  curl -s ${header:+-H "$header"} "${urls[@]}"
  callgrind_control -d "$pid" >/dev/null 2>&1
  # Dumps are numbered from 1, one for each call.
  dump=$work/$name.cg.$(find "$work" -maxdepth 1 -name "$name.cg.*" | wc -l)
  total=$(awk '$1 == "summary:" {print $2}' "$dump")
  awk -v t="$total" -v n="$requests" 'BEGIN { if (t > 0) printf "%.0f\n", t / n }'
}

echo "listing instructions: $requests keep-alive requests per case, under callgrind"
instructions_case() {  # NAME PATH [HEADER]
  local name=$1 path=$2 header=${3:-} theirs mine
  theirs=$(counted nginx "$nginx_pid" "$nport" "$path" "$header")
  mine=$(counted bugdrop "$bugdrop_pid" "$bport" "$path" "$header")
  record "$name instructions per request" instr "<=1.0" "$theirs" "$mine"
}
base=/api/listing/$report
instructions_case "report listing" "$base/"
instructions_case "100 KB .png" "$base/screenshot.png"
instructions_case "1 MB .gz as stored" "$base/big.log.gz" "Accept-Encoding: gzip"
instructions_case "64 KiB range of 5 MB" "$base/video.png" "Range: bytes=1048576-1114111"
