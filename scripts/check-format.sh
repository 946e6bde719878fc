#!/usr/bin/env bash
# Fails when a C or C++ source file differs from what clang-format makes of it.
# Outside a git checkout (an exported tree) every source file under the top folders
# is checked.
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 -r clang-format --dry-run --Werror
else
  find src fuzz bench tests -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) -print0 |
    xargs -0 -r clang-format --dry-run --Werror
fi
