#!/usr/bin/env bash
# Runs every benchmark script in bench/ (bench/*_*.sh) in turn against build/bugdrop.
# Each prints its figures next to the anchor it measured in the same run, with a
# VERDICT line per goal, and adds its rows to bench/results.tsv (name, unit, median,
# runs, anchor, ratio, goal), so that two runs can be compared. Exits 0 when every
# script measured, whatever the ratios; 1 when one could not.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export BUGDROP_BIN=${BUGDROP_BIN:-$here/../build/bugdrop}
export BENCH_RESULTS=${BENCH_RESULTS:-$here/results.tsv}
rm -f "$BENCH_RESULTS"
status=0
for script in "$here"/*_*.sh; do
  [[ -f $script ]] || continue
  echo "=== $(basename "$script")"
  bash "$script" || { echo "FAILED: $(basename "$script") did not measure"; status=1; }
done
echo
echo "results: $BENCH_RESULTS"
exit $status
