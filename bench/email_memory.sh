#!/usr/bin/env bash
# 32 reports at once, each with 50 MB of attachments, mailed through a local SMTP sink
# that drops what it gets. The service's peak resident memory above idle, with e-mail
# (goal: under 64 MiB) and, as the anchor of the same run, without it (intake only).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need curl
runs=${RUNS:-3}
reports=32

head -c 25000000 /dev/urandom >"$work/a.bin"
head -c 25000000 /dev/urandom >"$work/b.bin"

spawn "${on_anchor[@]}" $python "$bench_dir/smtp_sink.py" "$work/sink.port"
for _ in $(seq 100); do [[ -f $work/sink.port ]] && break; sleep 0.05; done
[[ -f $work/sink.port ]] || { echo "the SMTP sink did not start"; exit 1; }
sink_port=$(cat "$work/sink.port")

# peak DIR CONFIG: peak resident KiB above idle for the 32 reports.
peak() {
  local dir=$1
  mkdir -p "$dir"
  printf '%s' "$2" >"$dir/bugdrop.yaml"
  start_bugdrop "$dir"
  local idle
  idle=$(awk '/VmRSS/ {print $2}' "/proc/$bd_pid/status")
  seq "$reports" | xargs -P "$reports" -I{} "${on_load[@]}" curl -s -o /dev/null -w '%{http_code}\n' \
    -F text=report-{} -F app=bench -F "file=@$work/a.bin;filename=a.png" \
    -F "file=@$work/b.bin;filename=b.png" "http://127.0.0.1:$bd_port/api/submit" >"$dir/codes"
  [[ $(grep -c '^200$' "$dir/codes") -eq $reports ]] || { echo "not every report was answered 200" >&2; exit 1; }
  if [[ -n $2 ]]; then
    local mailed
    mailed=$(awk '$1 > 66000000' "$work/sink.port.mails" 2>/dev/null | wc -l)
    : >"$work/sink.port.mails"
    [[ $mailed -eq $reports ]] || { echo "the sink got $mailed whole mails, not $reports" >&2; exit 1; }
  fi
  awk -v idle="$idle" '/VmHWM/ {printf "%.1f", ($2 - idle) / 1024}' "/proc/$bd_pid/status"
  stop "$bd_pid"
  rm -rf "$dir"
}

echo "$reports reports at once, 2 x 25 MB attachments each; SMTP sink on port $sink_port; $cpu_note"
mail=() anchors=()
for run in $(seq "$runs"); do
  anchors+=("$(peak "$work/intake-$run" "")")
  mail+=("$(peak "$work/mail-$run" "smtp_server: 127.0.0.1:$sink_port
email_addresses: [ops@example.com]
")")
  echo "  run $run: peak above idle with e-mail ${mail[-1]} MiB, intake only ${anchors[-1]} MiB"
done
record "e-mail: peak RSS above idle (MiB)" MiB "<=64" - "${mail[@]}"
record "e-mail / intake-only peak above idle" x "<=4" "$(median "${anchors[@]}")" "${mail[@]}"
