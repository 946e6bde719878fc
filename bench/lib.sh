# Shared by every bench/*_*.sh script: the CPU split, the scratch directory and its
# clean-up, starting bugdrop and nginx on free ports, medians, and the results table.
#
# CPUs: of the CPUs this process may run on, the first half (at least one) drives the
# load and the rest serve; a single-core anchor runs on the first serving CPU, so it
# competes for the same core a one-threaded server path would use. On one CPU
# everything shares it, and the scripts say so.
# shellcheck shell=bash

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
python=/usr/bin/python3
results=${BENCH_RESULTS:-$bench_dir/results.tsv}

cpu_list() {  # expands "0-3,6" into "0 1 2 3 6"
  local part out=()
  IFS=, read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
read -r -a all_cpus <<<"$(cpu_list "$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)")"
if ((${#all_cpus[@]} < 2)); then
  load_cpus=${all_cpus[0]}
  server_cpus=${all_cpus[0]}
  cpu_note="1 CPU: load, server and anchor share it"
else
  n_load=$((${#all_cpus[@]} / 2))
  load_cpus=$(IFS=,; echo "${all_cpus[*]:0:n_load}")
  server_cpus=$(IFS=,; echo "${all_cpus[*]:n_load}")
  cpu_note="load on CPUs $load_cpus, server on CPUs $server_cpus, single-core anchors on CPU ${all_cpus[n_load]}"
fi
anchor_cpu=${server_cpus%%,*}
n_load_cpus=$(($(tr -cd , <<<"$load_cpus" | wc -c) + 1))
n_server_cpus=$(($(tr -cd , <<<"$server_cpus" | wc -c) + 1))

# Command prefixes: "${on_server[@]}" cmd ... (arrays, so that spawn's pid is the
# command's own).
on_load=(taskset -c "$load_cpus")
on_server=(taskset -c "$server_cpus")
on_anchor=(taskset -c "$anchor_cpu")

# The scratch directory and every process started with spawn go when the script ends,
# on every path: a server killed here exits non-zero, which must not stop the clean-up.
work=$(mktemp -d)
chmod 755 "$work"
spawned=()
spawn() {  # command...: runs it in the background; sets spawned_pid
  "$@" &
  spawned_pid=$!
  spawned+=("$spawned_pid")
}
stop() {  # pid: stops one spawned process and waits for it
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
bench_cleanup() {
  set +e
  local p
  for p in "${spawned[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${spawned[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
  return 0
}
trap bench_cleanup EXIT

free_port() {
  $python -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_bugdrop DIR [ARG...]: starts build/bugdrop in DIR (an empty configuration unless
# DIR has one) on the server CPUs and waits for /health. Sets bd_pid and bd_port. A port
# taken between choosing and binding it makes the service exit; it is tried again.
# Optional: bd_tag names its output files apart from another instance's in DIR;
# bd_wrap (an array) is a command put in front of it (bd_pid is then that command's).
bd_wrap=()
start_bugdrop() {
  local dir=$1 attempt
  shift
  mkdir -p "$dir"
  [[ -f $dir/bugdrop.yaml ]] || : >"$dir/bugdrop.yaml"
  for attempt in 1 2 3 4 5; do
    bd_port=$(free_port)
    spawn "${bd_wrap[@]}" "${on_server[@]}" env -C "$dir" "$BUGDROP_BIN" -config bugdrop.yaml \
      -listen "127.0.0.1:$bd_port" "$@" >"$dir/${bd_tag:-}stdout.txt" 2>"$dir/${bd_tag:-}stderr.txt"
    bd_pid=$spawned_pid
    for _ in $(seq 200); do
      curl -sf -o /dev/null "http://127.0.0.1:$bd_port/health" && return 0
      kill -0 "$bd_pid" 2>/dev/null || break
      sleep 0.05
    done
    stop "$bd_pid"
  done
  echo "bugdrop did not start in $dir:"
  cat "$dir/${bd_tag:-}stderr.txt"
  exit 1
}

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1"
  exit 1
}

need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (make bench installs it)"; exit 1; }
  done
}

[[ -x ${BUGDROP_BIN:-} ]] || BUGDROP_BIN=$bench_dir/../build/bugdrop
[[ -x $BUGDROP_BIN ]] || { echo "no bugdrop binary at $BUGDROP_BIN"; exit 1; }

# Statistics over numbers given as arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {n=NR; if (n%2) print a[(n+1)/2]; else printf "%.6g\n", (a[n/2]+a[n/2+1])/2}'; }
spread() { printf '%s\n' "$@" | sort -g | awk 'NR==1 {lo=$1} {hi=$1} END {printf "%s-%s", lo, hi}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }

# record NAME UNIT GOAL ANCHOR-MEDIAN RUN...: prints the figure with its spread and a
# verdict line, and appends a row to the results table. GOAL is ">=X" or "<=X" on the
# ratio (bugdrop / anchor); an ANCHOR of "-" makes the median itself the ratio (for
# figures that are their own goal, such as MiB above idle).
record() {
  local name=$1 unit=$2 goal=$3 anchor=$4
  shift 4
  local med r op=${goal:0:2} want=${goal:2} met
  med=$(median "$@")
  if [[ $anchor == - ]]; then r=$med; else r=$(ratio "$med" "$anchor"); fi
  met=$(awk -v r="$r" -v w="$want" -v op="$op" 'BEGIN {
    if (r == "n/a") print "not measured"; else if ((op == ">=" && r >= w) || (op == "<=" && r <= w)) print "met"; else print "missed" }')
  printf '  %-44s median %s %s over %d runs (spread %s)%s\n' "$name" "$med" "$unit" $# \
    "$(spread "$@")" "$([[ $anchor == - ]] || echo ", anchor $anchor")"
  printf '  VERDICT %-36s %s %s (goal %s): %s\n' "$name" "$([[ $anchor == - ]] && echo value || echo ratio)" "$r" "$goal" "$met"
  [[ -s $results ]] || printf 'name\tunit\tmedian\truns\tanchor\tratio\tgoal\n' >"$results"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$unit" "$med" "$*" "$anchor" "$r" "$goal" >>"$results"
}

# listing_nginx_conf PROCESS_LINE [NAME [ACCESS_LOG]]: writes $work/NAME/nginx.conf
# (NAME defaults to nginx) for nginx on port $nport serving $work/bugs/ under
# /api/listing/ with autoindex, the way bugdrop's listing serves the store;
# PROCESS_LINE says how nginx runs its workers. Without ACCESS_LOG nginx logs no
# request; with it, a line per request in its default format to that file, written
# as each request ends, as bugdrop writes its "Serving" line.
listing_nginx_conf() {
  local dir=$work/${2:-nginx} access="access_log off;"
  [[ -z ${3:-} ]] || access="access_log $3;"
  mkdir -p "$dir/logs"
  cat >"$dir/nginx.conf" <<EOF
$1
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 1024; }
http {
  $access
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  scgi_temp_path $dir/scgi;
  uwsgi_temp_path $dir/uwsgi;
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
}
