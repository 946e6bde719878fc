"""Driver of index_search.sh: fills an index with generated reports, measures search
latency through bugdrop's API and backfill speed. Usage: index_search.py WORK BUGDROP
RESULTS. Sizes from INDEX_REPORTS, BACKFILL_REPORTS and QUERIES; INDEX_BACKENDS picks
"sqlite", "postgresql" or both (the default). With BASELINE_BIN set to another bugdrop
build (an older commit), every figure is measured for that build too, each in its own
index of the same generated reports, so that both come from one run."""

import gzip
import http.client
import os
import re
import socket
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
from postgres_server import PostgresServer  # noqa: E402

work, bugdrop, results = Path(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
N = int(os.environ.get("INDEX_REPORTS", "1000000"))
BACKFILL = int(os.environ.get("BACKFILL_REPORTS", "20000"))
QUERIES = int(os.environ.get("QUERIES", "200"))
START = 1704067200  # 2024-01-01T00:00:00Z; one report every 30 s from there

PHRASES_A = ["crash on save", "freeze after login", "blank screen", "slow start",
             "upload fails", "wrong colour", "sync stuck", "battery drain", "font too small",
             "cannot print", "lost draft", "audio stutters", "map offline", "login loop",
             "memory grows", "button missing"]
PHRASES_B = ["since update", "on tablet", "every morning", "with vpn", "after rotate",
             "in dark mode", "on wifi", "when idle", "at startup", "while typing",
             "during call", "in background", "on battery", "with sd card", "after reboot",
             "on first run"]


def sql_case(expr, options):
    return "CASE " + expr + " " + " ".join(
        f"WHEN {i} THEN '{o}'" for i, o in enumerate(options)) + " END"


def fill_sqlite(path):
    db = sqlite3.connect(path)
    # Label rows carry their report's app from schema 3 on; a baseline build may be older.
    label_app = any(c[1] == "app" for c in db.execute("PRAGMA table_info(report_labels)"))
    lc, la = ("label, rid, app", ", app") if label_app else ("label, rid", "")
    suffix = " || ".join(f"char(65 + (g / {26 ** i}) % 26)" for i in range(8))
    text = (f"{sql_case('g % 16', PHRASES_A)} || ' ' || {sql_case('(g / 16) % 16', PHRASES_B)}"
            " || ' report ' || g")
    db.executescript(f"""
    PRAGMA synchronous=OFF;
    BEGIN;
    CREATE TEMP TABLE gen AS WITH RECURSIVE c(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM c
      WHERE g < {N}) SELECT g, {START} + g * 30 AS received,
      'app' || (g % 20) AS app, '1.' || (g % 10) || '.' || (g % 5) AS version,
      {text} AS text FROM c;
    INSERT INTO reports (rid, id, received, app, version, user_agent, text, labels, details, logs,
      files, log_errors, file_errors, n_logs, n_files, size, has_failures)
    SELECT g, strftime('%Y-%m-%d/%H%M%S', received, 'unixepoch') || '-' || {suffix}, received,
      app, version, 'bench/1', text, 'l' || (g % 30) || char(10) || 'k' || (g % 7) || char(10),
      'OS' || char(10) || 'os' || (g % 5) || char(10) || 'Version' || char(10) || version || char(10),
      CASE WHEN g % 3 = 0 THEN 'console.log.gz' || char(10) ELSE '' END, '', '', '',
      CASE WHEN g % 3 = 0 THEN 1 ELSE 0 END, 0, 1000, 0 FROM gen;
    INSERT INTO report_labels ({lc}) SELECT 'l' || (g % 30), g{la} FROM gen;
    INSERT INTO report_labels ({lc}) SELECT 'k' || (g % 7), g{la} FROM gen;
    INSERT INTO report_details (key, value, rid) SELECT 'OS', 'os' || (g % 5), g FROM gen;
    INSERT INTO report_details (key, value, rid) SELECT 'Version', version, g FROM gen;
    INSERT INTO report_text (rowid, text, details) SELECT g, text,
      'os' || (g % 5) || char(10) || version || char(10) FROM gen;
    COMMIT;
    ANALYZE;
    """)
    db.close()


def fill_postgres(server, database_url):
    label_app = server.psql(database_url, "SELECT count(*) FROM information_schema.columns "
                     "WHERE table_name = 'report_labels' AND column_name = 'app';").strip() == "1"
    lc, la = ("label, rid, app", ", app") if label_app else ("label, rid", "")
    suffix = " || ".join(f"chr((65 + (g / {26 ** i}) % 26)::int)" for i in range(8))
    text = (f"{sql_case('g % 16', PHRASES_A)} || ' ' || {sql_case('(g / 16) % 16', PHRASES_B)}"
            " || ' report ' || g")
    script = f"""
    SET synchronous_commit = off;
    BEGIN;
    CREATE TEMP TABLE gen AS SELECT g, {START}::bigint + g * 30 AS received,
      'app' || (g % 20) AS app, '1.' || (g % 10) || '.' || (g % 5) AS version, {text} AS text
      FROM generate_series(1, {N}) g;
    INSERT INTO reports (rid, id, received, app, version, user_agent, text, labels, details, logs,
      files, log_errors, file_errors, n_logs, n_files, size, has_failures, words)
    SELECT g, to_char(to_timestamp(received) AT TIME ZONE 'UTC', 'YYYY-MM-DD/HH24MISS') || '-' ||
      {suffix}, received, app, version, 'bench/1', text,
      'l' || (g % 30) || chr(10) || 'k' || (g % 7) || chr(10),
      'OS' || chr(10) || 'os' || (g % 5) || chr(10) || 'Version' || chr(10) || version || chr(10),
      CASE WHEN g % 3 = 0 THEN 'console.log.gz' || chr(10) ELSE '' END, '', '', '',
      CASE WHEN g % 3 = 0 THEN 1 ELSE 0 END, 0, 1000, 0,
      to_tsvector('simple', text || ' os' || (g % 5) || ' ' || version) FROM gen;
    SELECT setval('reports_rid_seq', {N});
    INSERT INTO report_labels ({lc}) SELECT 'l' || (g % 30), g{la} FROM gen;
    INSERT INTO report_labels ({lc}) SELECT 'k' || (g % 7), g{la} FROM gen;
    INSERT INTO report_details (key, value, rid) SELECT 'OS', 'os' || (g % 5), g FROM gen;
    INSERT INTO report_details (key, value, rid) SELECT 'Version', version, g FROM gen;
    COMMIT;
    VACUUM ANALYZE;
    """
    # The first VACUUM after a bulk load leaves most pages not marked all-visible, so
    # index-only scans would still read the table; a second pass leaves the
    # visibility map as autovacuum keeps it in a store that has been running.
    script += "VACUUM;\n"
    server.psql(database_url, script)


class Bugdrop:
    def __init__(self, directory, index_key, binary):
        self.dir = directory
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "bugs").mkdir(exist_ok=True)
        (self.dir / "bugdrop.yaml").write_text(f"report_index: {index_key}\n")
        for _ in range(10):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                self.port = s.getsockname()[1]
            self.err = open(self.dir / "stderr.txt", "wb")
            self.proc = subprocess.Popen([binary, "-config", "bugdrop.yaml", "-listen",
                                          f"127.0.0.1:{self.port}"], cwd=self.dir,
                                         stdout=subprocess.DEVNULL, stderr=self.err)
            if self._ready():
                return
        raise SystemExit("bugdrop did not start:\n" + self.log())

    def _ready(self):
        for _ in range(600):
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def log(self):
        return (self.dir / "stderr.txt").read_text(errors="replace")

    def wait_log(self, pattern, timeout=600):
        deadline = time.time() + timeout
        while time.time() < deadline:
            m = re.search(pattern, self.log())
            if m:
                return m
            time.sleep(0.1)
        raise SystemExit(f"{pattern!r} not logged:\n{self.log()}")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def latencies(port, paths):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    out = []
    for path in paths:
        t = time.perf_counter()
        conn.request("GET", path)
        r = conn.getresponse()
        body = r.read()
        out.append((time.perf_counter() - t) * 1000)
        assert r.status == 200, (path, r.status, body[:200])
    conn.close()
    return out


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def record(name, unit, value, goal, anchor="-"):
    ratio = value if anchor == "-" else round(value / anchor, 2)
    op, want = goal[:2], float(goal[2:])
    met = "met" if (value >= want if op == ">=" else value <= want) else "missed"
    print(f"  VERDICT {name:<48} {value:.1f} {unit} (goal {goal}): {met}"
          + ("" if anchor == "-" else f"; {ratio}x the anchor {anchor:.2f}"))
    new = not results.exists() or results.stat().st_size == 0
    with results.open("a") as f:
        if new:
            f.write("name\tunit\tmedian\truns\tanchor\tratio\tgoal\n")
        f.write(f"{name}\t{unit}\t{value:.2f}\t1\t{anchor}\t{ratio}\t{goal}\n")


BUILDS = [("", bugdrop)]
if os.environ.get("BASELINE_BIN"):
    BUILDS.append(("baseline ", os.environ["BASELINE_BIN"]))


def search_bench(backend, make_index, fill):
    """The searches of every build, each over its own index of the same N reports."""
    k = QUERIES
    cases = {
        "filtered page": [f"/api/reports?app=app{i % 20}&label=l{i % 30}" for i in range(k)],
        "full-text search": [f"/api/reports?q={PHRASES_A[i % 16].split()[0]}+"
                             f"{PHRASES_B[(i // 16) % 16].split()[-1]}" for i in range(k)],
        "facets (all reports)": ["/api/reports/facets"] * max(20, k // 10),
        "facets (one app)": [f"/api/reports/facets?app=app{i % 20}" for i in range(k)],
    }
    services = []
    for build, binary in BUILDS:
        svc_dir = work / f"{build}{backend}".replace(" ", "-")
        key = make_index(svc_dir)
        svc = Bugdrop(svc_dir, key, binary)
        svc.wait_log(r"Index backfill: 0 reports added")
        svc.stop()
        t = time.time()
        fill(svc_dir, key)
        print(f"{build}{backend}: {N} reports generated in {time.time() - t:.0f} s")
        services.append((build, Bugdrop(svc_dir, key, binary)))
    # The builds take turns case by case, so that a change of load meets both.
    anchors = {}
    for build, svc in services:
        svc.wait_log(r"Index backfill: 0 reports added")
        latencies(svc.port, ["/health"] * 20 + [cases["filtered page"][0]])  # warm up
    for name, paths in cases.items():
        for build, svc in services:
            health = latencies(svc.port, ["/health"] * k)
            anchor = pct(health, 95)
            ms = latencies(svc.port, paths)
            print(f"{build}{backend}: {name}: p50 {pct(ms, 50):.1f} ms, p95 {pct(ms, 95):.1f} ms "
                  f"over {len(ms)}; /health p95 {anchor:.2f} ms (the anchor)")
            goal = "<=200" if name.startswith("facets") else "<=50"
            record(f"{build}{backend} {name} p95 ({N} reports)", "ms", pct(ms, 95), goal, anchor)
    for _, svc in services:
        svc.stop()


def make_store(root, n):
    """n stored reports over a few days, each with a summary and one log."""
    for i in range(n):
        received = START + i * 7
        day = time.strftime("%Y-%m-%d", time.gmtime(received))
        name = time.strftime("%H%M%S", time.gmtime(received)) + "-" + "".join(
            chr(65 + (i // 26 ** k) % 26) for k in range(8))
        d = root / day / name
        d.mkdir(parents=True)
        summary = (f"{PHRASES_A[i % 16]} {PHRASES_B[i // 16 % 16]}\n\nNumber of logs: 1\n"
                   f"Application: app{i % 20}\nLabels: l{i % 30}, k{i % 7}\n"
                   f"OS: os{i % 5}\nVersion: 1.{i % 10}.{i % 5}\n")
        (d / "details.log.gz").write_bytes(gzip.compress(summary.encode(), 6))
        (d / "console.log.gz").write_bytes(gzip.compress(b"log line\n" * 20, 6))


def backfill_bench(backend, make_index):
    """Every build backfills the same store into an empty index of its own, in turn."""
    store = work / f"store-{backend}"
    make_store(store / "bugs", BACKFILL)
    os.sync()
    # The anchor: reading and decompressing every summary once, in this process.
    t = time.perf_counter()
    count = 0
    for p in (store / "bugs").glob("*/*/details.log.gz"):
        gzip.decompress(p.read_bytes())
        count += 1
    anchor = count / (time.perf_counter() - t)
    for build, binary in BUILDS:
        svc_dir = work / f"backfill-{build}{backend}".replace(" ", "-")
        svc_dir.mkdir()
        (svc_dir / "bugs").symlink_to(store / "bugs")
        svc = Bugdrop(svc_dir, make_index(svc_dir), binary)
        m = svc.wait_log(r"Index backfill: (\d+) reports added, \d+ removed in ([\d.]+) s "
                         r"\((\d+) reports/s\)")
        svc.stop()
        assert int(m.group(1)) == BACKFILL, m.group(0)
        rate = BACKFILL / max(float(m.group(2)), 0.05)
        print(f"{build}{backend}: backfill of {BACKFILL} stored reports: {m.group(0)}; "
              f"anchor (read + gunzip each summary) {anchor:.0f}/s")
        record(f"{build}{backend} backfill from bugs/", "reports/s", rate, ">=5000", anchor)


BACKENDS = os.environ.get("INDEX_BACKENDS", "sqlite postgresql").split()
# Durable, as a user runs it: every commit reaches the disk.
pg = PostgresServer(durable=True) if "postgresql" in BACKENDS else None
try:
    sqlite_index = lambda d: "bugdrop-index.sqlite"  # noqa: E731
    pg_index = lambda d: pg.new_database()  # noqa: E731
    if "sqlite" in BACKENDS:
        search_bench("sqlite", sqlite_index, lambda d, key: fill_sqlite(d / key))
    if pg:
        search_bench("postgresql", pg_index, lambda d, key: fill_postgres(pg, key))
    if "sqlite" in BACKENDS:
        backfill_bench("sqlite", sqlite_index)
    if pg:
        backfill_bench("postgresql", pg_index)
finally:
    if pg:
        pg.stop()
