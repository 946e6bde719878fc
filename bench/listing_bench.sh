#!/usr/bin/env bash
# Listing throughput against nginx (autoindex on, one worker per serving CPU) serving
# the same files in the same run on the same CPUs, with wrk at 64 keep-alive
# connections: a report directory listing, a 100 KB .png, a 1 MB .gz sent as stored, a
# 64 KiB range of a 5 MB file. nginx runs twice, without an access log and with one
# (its default, a line per request to a file, as bugdrop writes its "Serving" line);
# bugdrop is measured against both. Prints req/s and server CPU time per request for
# all, taking turns for ROUNDS rounds, the system calls per request (strace) and,
# with perf, the context switches per request of both (one wrk run each, bugdrop in an
# instance of its own started under perf so that threads it starts are counted too).
# Then the speed of decompression on the fly against zlib inflate in one thread.
#
# COMPARE_BIN: another bugdrop build (say, main's) measured in the same rounds and the
# same passes as a third server, "reference build", so a change to the server is
# judged against the build before it, each against nginx and against each other.
#
# Env: BUGDROP_BIN, COMPARE_BIN, SECONDS_EACH (default 5), CONNS (64), ROUNDS (3),
# SYSCALL_REQUESTS (200), DECODE_ROUNDS (5).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need wrk nginx curl gcc
secs=${SECONDS_EACH:-5}
conns=${CONNS:-64}
rounds=${ROUNDS:-3}
tick=$(getconf CLK_TCK)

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
start_bugdrop "$work"
bport=$bd_port
bugdrop_pid=$bd_pid
ref_bin=${COMPARE_BIN:-}
if [[ -n $ref_bin ]]; then
  [[ -x $ref_bin ]] || { echo "no bugdrop binary at $ref_bin"; exit 1; }
  BUGDROP_BIN=$ref_bin bd_tag=ref. start_bugdrop "$work"
  rport=$bd_port
  ref_pid=$bd_pid
  echo "reference build: $ref_bin"
fi

# start_nginx PORT NAME [ACCESS_LOG]: nginx on the same files under $work/NAME, its
# own prefix and pid file; sets spawned_pid.
start_nginx() {
  nport=$1 listing_nginx_conf "worker_processes $n_server_cpus;" "$2" "${3:-}"
  spawn "${on_server[@]}" nginx -p "$work/$2" -e "$work/$2/logs/error.log" -c "$work/$2/nginx.conf"
  wait_port "$1"
}
nport=$(free_port)
start_nginx "$nport" nginx
nginx_pid=$spawned_pid
# And one that writes its access log, a line per request to a file in the same
# directory as bugdrop's log: bugdrop's "Serving" line against nginx's own default.
lport=$(free_port)
start_nginx "$lport" nginx-log "$work/nginx-log/access.log"
nginx_log_pid=$spawned_pid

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
  out=$("${on_load[@]}" wrk -t "$n_load_cpus" -c "$conns" -d "${secs}s" "${hdr[@]}" "http://127.0.0.1:$port$path")
  after=$(cpu_ticks "$pid")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then echo "non-2xx answers for $path on $port" >&2; fi
  awk -v r="$rps" -v t="$total" -v c=$((after - before)) -v hz="$tick" \
    'BEGIN { printf "%.0f %.1f\n", r, (t > 0 ? c / hz * 1e6 / t : 0) }'
}

echo "listing bench: $conns connections, ${secs}s each, $rounds rounds; $cpu_note"
bench_case() {
  local name=$1 path=$2
  shift 2
  local brps=() bcpu=() nrps=() ncpu=() lrps=() lcpu=() rrps=() rcpu=() r c
  for _ in $(seq "$rounds"); do
    read -r r c < <(run "$nport" "$nginx_pid" "$path" "$@")
    nrps+=("$r") ncpu+=("$c")
    read -r r c < <(run "$lport" "$nginx_log_pid" "$path" "$@")
    lrps+=("$r") lcpu+=("$c")
    if [[ -n $ref_bin ]]; then
      read -r r c < <(run "$rport" "$ref_pid" "$path" "$@")
      rrps+=("$r") rcpu+=("$c")
    fi
    read -r r c < <(run "$bport" "$bugdrop_pid" "$path" "$@")
    brps+=("$r") bcpu+=("$c")
  done
  record "$name requests/s" req/s ">=1.0" "$(median "${nrps[@]}")" "${brps[@]}"
  record "$name CPU per request" us "<=1.0" "$(median "${ncpu[@]}")" "${bcpu[@]}"
  record "$name requests/s, nginx logging" req/s ">=1.0" "$(median "${lrps[@]}")" "${brps[@]}"
  record "$name CPU per request, nginx logging" us "<=1.0" "$(median "${lcpu[@]}")" "${bcpu[@]}"
  if [[ -n $ref_bin ]]; then
    record "$name requests/s (reference build)" req/s ">=1.0" "$(median "${nrps[@]}")" "${rrps[@]}"
    record "$name CPU per request (reference build)" us "<=1.0" "$(median "${ncpu[@]}")" "${rcpu[@]}"
    record "$name requests/s, nginx logging (reference build)" req/s ">=1.0" "$(median "${lrps[@]}")" "${rrps[@]}"
    record "$name CPU per request, nginx logging (reference build)" us "<=1.0" "$(median "${lcpu[@]}")" "${rcpu[@]}"
    record "$name requests/s against the reference build" req/s ">=1.0" "$(median "${rrps[@]}")" "${brps[@]}"
    record "$name CPU per request against the reference build" us "<=1.0" "$(median "${rcpu[@]}")" "${bcpu[@]}"
  fi
}
base=/api/listing/$report
each_case() {  # FUNCTION: calls FUNCTION NAME PATH [HEADER] for every case
  "$1" "report listing" "$base/"
  "$1" "100 KB .png" "$base/screenshot.png"
  "$1" "1 MB .gz as stored" "$base/big.log.gz" "Accept-Encoding: gzip"
  "$1" "64 KiB range of 5 MB" "$base/video.png" "Range: bytes=1048576-1114111"
}
each_case bench_case

# System calls per request, which the machine's load does not change: strace counts
# every call of the server (all of bugdrop's threads, all nginx workers) over
# SYSCALL_REQUESTS requests on one keep-alive connection.
syscall_requests=${SYSCALL_REQUESTS:-200}
syscalls_per_request() {  # PATH [HEADER] PID...
  local path=$1 header=$2 out=$work/strace.txt urls=() attach=() p sp
  shift 2
  for p in "$@"; do attach+=(-p "$p"); done
  for _ in $(seq "$syscall_requests"); do urls+=(-o /dev/null "http://127.0.0.1:$port$path"); done
  curl -s -o /dev/null ${header:+-H "$header"} "http://127.0.0.1:$port$path"
  strace -f -c -o "$out" "${attach[@]}" 2>/dev/null &
  sp=$!
  # Counting starts once every thread of the processes named has its tracer.
  for _ in $(seq 100); do
    ! grep -qx $'TracerPid:\t0' $(printf '/proc/%s/task/*/status ' "$@") 2>/dev/null && break
    sleep 0.05
  done
  curl -s ${header:+-H "$header"} "${urls[@]}"
  kill -INT "$sp"
  wait "$sp" || true
  awk -v n="$syscall_requests" '$NF == "total" {printf "%.2f\n", $4 / n}' "$out"
}
# record_counts NAME WHAT UNIT THEIRS MINE [REF]: records a count per request of bugdrop
# and, when given, of the reference build against nginx's; says so when a count is missing.
record_counts() {
  local name=$1 what=$2 unit=$3 theirs=$4 mine=$5 ref=${6:-}
  if [[ -z $theirs || -z $mine ]]; then
    echo "  no $what for $name: the servers could not be traced"
    return 0
  fi
  record "$name $what" "$unit" "<=1.0" "$theirs" "$mine"
  [[ -z $ref ]] || record "$name $what (reference build)" "$unit" "<=1.0" "$theirs" "$ref"
  return 0
}
syscall_case() {  # NAME PATH [HEADER]
  local name=$1 path=$2 header=${3:-} mine theirs logging ref=
  port=$nport
  theirs=$(syscalls_per_request "$path" "$header" $(ps -o pid= --ppid "$nginx_pid"))
  port=$lport
  logging=$(syscalls_per_request "$path" "$header" $(ps -o pid= --ppid "$nginx_log_pid"))
  port=$bport
  mine=$(syscalls_per_request "$path" "$header" "$bugdrop_pid")
  if [[ -n $ref_bin ]]; then
    port=$rport
    ref=$(syscalls_per_request "$path" "$header" "$ref_pid")
  fi
  record_counts "$name" "system calls per request" calls "$theirs" "$mine" "$ref"
  record_counts "$name" "system calls per request, nginx logging" calls "$logging" "$mine" "$ref"
}
if command -v strace >/dev/null; then
  each_case syscall_case
else
  echo "  strace is not installed: no system call counts (make bench installs it)"
fi

# Context switches per request at $conns connections, which is what a thread woken for
# every request costs: one wrk run per server and case. nginx's workers live for the
# whole run, so perf counts on them as they are; bugdrop may start threads for
# connections, so each run has an instance of its own started under perf, whose count
# (start-up included, a few hundred switches) covers every thread it ever had.
wrk_requests() {  # PORT PATH [HEADER]
  local hdr=()
  [[ -n ${3:-} ]] && hdr=(-H "$3")
  "${on_load[@]}" wrk -t "$n_load_cpus" -c "$conns" -d "${secs}s" "${hdr[@]}" "http://127.0.0.1:$1$2" |
    awk '/requests in/ {print $1}'
}
perf_count() { awk -F, '$3 == "context-switches" {print $1}' "$1"; }
switches_bugdrop() {  # BIN PATH [HEADER]: switches per request of a fresh instance of BIN
  local out=$work/perf.$RANDOM.txt perf_pid server n
  bd_wrap=(perf stat -e context-switches -x, -o "$out" --)
  BUGDROP_BIN=$1 bd_tag=perf. start_bugdrop "$work"
  bd_wrap=()
  perf_pid=$bd_pid
  server=$(ps -o pid= --ppid "$perf_pid" | tr -d ' ')
  n=$(wrk_requests "$bd_port" "$2" "${3:-}")
  stop "$server"
  wait "$perf_pid" 2>/dev/null || true
  awk -v s="$(perf_count "$out")" -v n="$n" 'BEGIN { if (s != "" && n > 0) printf "%.3f\n", s / n }'
}
switches_case() {  # NAME PATH [HEADER]
  local name=$1 path=$2 header=${3:-} out=$work/perf.nginx.txt workers sp n theirs mine ref=
  workers=$(ps -o pid= --ppid "$nginx_pid" | tr -s ' \n' ',' | sed 's/^,//; s/,$//')
  perf stat -e context-switches -x, -o "$out" -p "$workers" 2>/dev/null &
  sp=$!
  n=$(wrk_requests "$nport" "$path" "$header")
  kill -INT "$sp"
  wait "$sp" || true
  theirs=$(awk -v s="$(perf_count "$out")" -v n="$n" 'BEGIN { if (s != "" && n > 0) printf "%.3f\n", s / n }')
  mine=$(switches_bugdrop "$BUGDROP_BIN" "$path" "$header")
  [[ -z $ref_bin ]] || ref=$(switches_bugdrop "$ref_bin" "$path" "$header")
  record_counts "$name" "context switches per request" switches "$theirs" "$mine" "$ref"
}
if command -v perf >/dev/null; then
  each_case switches_case
else
  echo "  perf is not installed: no context switch counts (make bench installs it)"
fi

# Decompression on the fly: one client, the decompressed body of a 64 MiB log.
huge=$work/bugs/$report/huge.log.gz
plain_size=$(/usr/bin/python3 -c 'import gzip,sys; print(len(gzip.decompress(open(sys.argv[1],"rb").read())))' "$huge")
# The anchors: zlib's inflate and ISA-L's in one thread on one CPU, file in memory,
# output discarded in 256 KiB blocks; one pass per run, taking turns with one transfer
# from bugdrop (and from the reference build) per run, DECODE_ROUNDS (5) runs each.
# The goal is against zlib's; ISA-L's, the decoder bugdrop uses, is shown next to it.
# Next to the client's rate, the rate per CPU second of the server, which the
# client's and other processes' scheduling does not change.
gcc -O2 -o "$work/inflate" "$bench_dir/listing_inflate.c" -lz -lisal
decode_rounds=${DECODE_ROUNDS:-5}
mine=() zlib=() isal=() mine_cpu=() ref=() ref_cpu=()
anchor_rate() {  # ENGINE
  "${on_anchor[@]}" "$work/inflate" "$1" "$huge" "$plain_size" | awk -v s="$plain_size" '{printf "%.0f", s / $1 / 1e6}'
}
transfer() {  # PORT PID -> "MB/s MB/s-per-server-CPU-second"
  local before after took got
  before=$(cpu_ticks "$2")
  read -r took got < <("${on_load[@]}" curl -s -o /dev/null -w '%{time_total} %{size_download}\n' "http://127.0.0.1:$1$base/huge.log.gz")
  after=$(cpu_ticks "$2")
  [[ $got == "$plain_size" ]] || { echo "decompressed size $got, want $plain_size" >&2; return 1; }
  awk -v s="$plain_size" -v t="$took" -v c=$((after - before)) -v hz="$tick" \
    'BEGIN {printf "%.0f %.0f\n", s / t / 1e6, (c > 0 ? s / (c / hz) / 1e6 : 0)}'
}
for _ in $(seq "$decode_rounds"); do
  zlib+=("$(anchor_rate zlib)")
  isal+=("$(anchor_rate isal)")
  read -r a b < <(transfer "$bport" "$bugdrop_pid") || exit 1
  mine+=("$a") mine_cpu+=("$b")
  if [[ -n $ref_bin ]]; then
    read -r a b < <(transfer "$rport" "$ref_pid") || exit 1
    ref+=("$a") ref_cpu+=("$b")
  fi
done
printf '  %-44s median %s MB/s over %d runs (spread %s), zlib in memory %s MB/s: %s\n' \
  "ISA-L inflate in memory" "$(median "${isal[@]}")" "${#isal[@]}" "$(spread "${isal[@]}")" \
  "$(median "${zlib[@]}")" "$(ratio "$(median "${isal[@]}")" "$(median "${zlib[@]}")")"
printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "ISA-L inflate in memory" MB/s "$(median "${isal[@]}")" \
  "${isal[*]}" "$(median "${zlib[@]}")" "$(ratio "$(median "${isal[@]}")" "$(median "${zlib[@]}")")" - >>"$results"
record "decompression on the fly" MB/s ">=0.9" "$(median "${zlib[@]}")" "${mine[@]}"
record "decompression on the fly per server CPU second" MB/s ">=0.9" "$(median "${zlib[@]}")" "${mine_cpu[@]}"
if [[ -n $ref_bin ]]; then
  record "decompression on the fly (reference build)" MB/s ">=0.9" "$(median "${zlib[@]}")" "${ref[@]}"
  record "decompression on the fly per server CPU second (reference build)" MB/s ">=0.9" "$(median "${zlib[@]}")" "${ref_cpu[@]}"
fi
