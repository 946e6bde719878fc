#!/usr/bin/env bash
# sanitized-ctest.sh BUILD_DIR [ctest arguments...]
# Runs ctest in a sanitized build with every sanitizer writing its reports to files
# under BUILD_DIR/sanitizer-reports, and fails when any report was written: also one
# from a bugdrop process that an e2e test started and killed, whose exit status
# nobody sees.
set -euo pipefail
build=$(cd "$1" && pwd)
shift
reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"

common="log_path=$reports/report:print_stacktrace=1"
symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
[[ -x $symbolizer ]] && common+=":external_symbolizer_path=$symbolizer"
export ASAN_OPTIONS="$common:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="$common:halt_on_error=1"
export TSAN_OPTIONS="$common:halt_on_error=1:second_deadlock_stack=1"

status=0
ctest --test-dir "$build" --output-on-failure -j "${JOBS:-$(nproc)}" "$@" || status=$?
shopt -s nullglob
found=("$reports"/report*)
if ((${#found[@]})); then
  echo "${#found[@]} sanitizer report(s) in $reports; the first lines of each:"
  for f in "${found[@]}"; do
    echo "== $f"
    head -n 40 "$f"
  done
  status=1
fi
exit $status
