#!/usr/bin/env bash
# Runs every fuzz target in BUILD_DIR for SECONDS each, starting from its seed corpus.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for bin in "$build"/fuzz/*_fuzz; do
  [[ -x $bin ]] || continue
  name=$(basename "$bin")
  name=${name%_fuzz}
  work=$(mktemp -d)
  [[ -d $here/corpus/$name ]] && cp -r "$here/corpus/$name/." "$work/"
  echo "== $name (${seconds}s)"
  "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 "$work" || status=1
  rm -rf "$work"
done
exit $status
