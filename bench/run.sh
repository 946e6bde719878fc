#!/usr/bin/env bash
# Runs every benchmark script in bench/ (bench/*_*.sh) in turn against build/bugdrop.
# Each prints its figures next to the anchor it measured in the same run.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export BUGDROP_BIN=${BUGDROP_BIN:-$here/../build/bugdrop}
status=0
for script in "$here"/*_*.sh; do
  [[ -f $script ]] || continue
  echo "=== $(basename "$script")"
  bash "$script" || { echo "FAILED: $(basename "$script")"; status=1; }
done
exit $status
