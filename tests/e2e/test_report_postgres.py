"""Several instances over one store and one PostgreSQL index: each instance's search
finds every report exactly once, and backfill by two instances at once adds each
report once."""

import base64
import random
import re

from conftest import Service
from search_util import search, submit, wait_indexed


def second_instance(tmp_path, first, config, started):
    """Starts another bugdrop in its own directory whose bugs/ is first's."""
    for attempt in range(10):
        workdir = tmp_path / f"second{len(started)}"
        workdir.mkdir()
        (workdir / "bugs").symlink_to(first.bugs)
        svc = Service(workdir, config, None, None)
        started.append(svc)
        try:
            return svc.wait_ready()
        except AssertionError:
            if attempt == 9 or not svc.lost_port_race():
                raise


def added(svc):
    return sum(int(n) for n in re.findall(r"Index backfill: (\d+) reports added", svc.stderr()))


def test_two_instances_one_store_one_index(start, postgres, tmp_path):
    url = postgres.new_database()
    config = f"report_index: {url}\n"
    started = []
    try:
        a = start(config)
        b = second_instance(tmp_path, a, config, started)
        for i in range(6):
            svc = (a, b)[i % 2]
            assert submit(svc, {"text": f"report number {i}", "app": f"app{i % 3}",
                                "labels": ["shared", f"l{i}"]})[0] == 200
        for svc in (a, b):
            rows = wait_indexed(svc, 6)
            assert len({r["id"] for r in rows}) == 6
            _, _, facets = search(svc, path="/api/reports/facets")
            assert facets["label"][0] == {"value": "shared", "count": 6}
            assert sorted(f["count"] for f in facets["app"]) == [2, 2, 2]
        # The password never reaches a log line.
        assert "s3cret-pw" not in a.stderr() + a.stdout()
        assert "postgresql://bugdrop:xxxxx@127.0.0.1" in a.stderr()

        # Both instances pointed at an empty database backfill it at the same time.
        a.stop()
        b.stop()
        fresh = f"report_index: {postgres.new_database()}\n"
        a.config_path.write_text(fresh)
        b.config_path.write_text(fresh)
        a2 = Service(a.dir, None, None, None)
        b2 = Service(b.dir, None, None, None)
        started += [a2, b2]
        a2.wait_ready()
        b2.wait_ready()
        for svc in (a2, b2):
            svc.wait_log("Index backfill: ")
        assert added(a2) + added(b2) == 6
        for svc in (a2, b2):
            rows = wait_indexed(svc, 6)
            assert len({r["id"] for r in rows}) == 6
            _, _, facets = search(svc, "label=shared", path="/api/reports/facets")
            assert facets["label"][0] == {"value": "shared", "count": 6}
    finally:
        for svc in started:
            svc.stop()


def test_unreachable_database_stops_start_up(start, closed_port):
    svc = start(f"report_index: postgresql://bugdrop:pw@127.0.0.1:{closed_port}/x\n", wait=False)
    assert svc.wait_exit() == 1
    last = [l for l in svc.log_lines() if l][-1]
    assert last.startswith(
        f"Unable to open the report index: connect postgresql://bugdrop:xxxxx@127.0.0.1:{closed_port}/x: ")
    assert "pw@" not in svc.stderr()


def facet_labels(svc, query):
    status, _, doc = search(svc, query, path="/api/reports/facets")
    assert status == 200, doc
    return [(f["value"], f["count"]) for f in doc["label"]]


def test_labels_of_one_app_and_an_older_schema_migrated(start, postgres, tmp_path):
    url = postgres.new_database()
    config = f"report_index: {url}\n"
    # Too long, together with its app, for a B-tree entry (and random, so that the
    # server cannot compress it to fit): counted all the same.
    long_label = "long-" + base64.urlsafe_b64encode(random.Random(1).randbytes(2400)).decode()
    started = []
    try:
        a = start(config)
        for app, labels in (("a", ["ui", long_label]), ("b", ["ui"]), ("a", ["ui"])):
            assert submit(a, {"text": "t", "app": app, "labels": labels})[0] == 200
        wait_indexed(a, 3)
        want_a = [("ui", 2), (long_label, 1)]
        assert facet_labels(a, "app=a") == want_a
        assert facet_labels(a, "app=b") == [("ui", 1)]
        assert len(wait_indexed(a, 1, "label=" + long_label)) == 1
        a.stop()

        # The same reports in a version 2 database: label rows without their app.
        postgres.psql(url, """
        CREATE TABLE old_labels (label TEXT COLLATE "C" NOT NULL,
          rid BIGINT NOT NULL REFERENCES reports (rid) ON DELETE CASCADE);
        INSERT INTO old_labels SELECT label, rid FROM report_labels;
        DROP TABLE report_labels;
        ALTER TABLE old_labels RENAME TO report_labels;
        CREATE INDEX report_labels_label ON report_labels USING HASH (label);
        CREATE INDEX report_labels_rid ON report_labels (rid);
        UPDATE schema_version SET version = 2;
        """)
        b = second_instance(tmp_path, a, config, started)
        assert postgres.psql(url, "SELECT version FROM schema_version").split() == ["5"]
        assert facet_labels(b, "app=a") == want_a
        assert facet_labels(b, "app=b") == [("ui", 1)]
        assert facet_labels(b, "label=ui") == [("ui", 3), (long_label, 1)]
        # New reports carry their app into the label rows.
        assert submit(b, {"text": "t", "app": "b", "labels": ["new"]})[0] == 200
        wait_indexed(b, 4)
        assert facet_labels(b, "app=b") == [("new", 1), ("ui", 1)]
    finally:
        for svc in started:
            svc.stop()


def test_a_report_the_database_refuses_keeps_no_other_out(start, postgres, tmp_path):
    # An application name too long for the B-tree index of apps: that one report
    # cannot be indexed, live or by the backfill, and the others must still be.
    long_app = base64.urlsafe_b64encode(random.Random(2).randbytes(2400)).decode()
    started = []
    try:
        a = start(f"report_index: {postgres.new_database()}\n")
        for app in ("before", long_app, "after"):
            assert submit(a, {"text": "t", "app": app})[0] == 200
        wait_indexed(a, 2)
        a.stop()
        b = second_instance(tmp_path, a, f"report_index: {postgres.new_database()}\n", started)
        b.wait_log("Index backfill: 2 reports added")
        assert re.search(r"Index backfill: 1 reports refused by the index, the first "
                         r"\d{4}-\d\d-\d\d/\d{6}-\w{8}: ", b.stderr())
        assert sorted(r["app"] for r in wait_indexed(b, 2)) == ["after", "before"]
    finally:
        for svc in started:
            svc.stop()
