#!/usr/bin/env bash
# The report index at size: INDEX_REPORTS (default 1,000,000) generated reports in an
# SQLite and in a PostgreSQL index, searched through bugdrop's API one request at a
# time: a filtered page (app and label), a full-text search, facets over everything;
# p50 and p95 of each against /health on the same connection. Then backfill: bugdrop
# indexing BACKFILL_REPORTS (default 20,000) reports already in bugs/, against reading
# and decompressing the same summaries in one process.
# Goals: searches p95 <= 50 ms, facets p95 <= 200 ms, backfill >= 5,000 reports/s.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need curl
"${on_server[@]}" $python "$bench_dir/index_search.py" "$work" "$BUGDROP_BIN" "$results"
