"""Retention: report directories older than retention_days go at start, with their
day directory once it is empty; everything that is not the store's own survives, and
the report index forgets what was deleted."""

import datetime
import gzip
import os

from conftest import Service
from search_util import wait_indexed

SUMMARY = gzip.compress(b"planted\n\nNumber of logs: 0\nApplication: kivo\nLabels: \n")


def plant(bugs, report_id):
    (bugs / report_id).mkdir(parents=True)
    (bugs / report_id / "details.log.gz").write_bytes(SUMMARY)


def test_old_reports_go_and_everything_else_stays(tmp_path):
    workdir, outside = tmp_path / "svc", tmp_path / "outside"
    bugs = workdir / "bugs"
    (outside / "120000-DDDDDDDD").mkdir(parents=True)
    (outside / "120000-DDDDDDDD" / "precious.txt").write_text("not the service's")
    yesterday = (datetime.datetime.now(datetime.timezone.utc).date()
                 - datetime.timedelta(days=1)).isoformat()
    plant(bugs, "2020-01-01/120000-AAAAAAAA")
    plant(bugs, "2020-01-02/120000-CCCCCCCC")
    plant(bugs, f"{yesterday}/120000-BBBBBBBB")
    (bugs / "2020-01-02" / "notes.txt").write_text("the operator's")
    (bugs / "2020-01-03").symlink_to(outside)
    (bugs / "2020-01-04").mkdir()
    (bugs / "2020-01-04" / "120000-EEEEEEEE").symlink_to(outside / "120000-DDDDDDDD")
    (bugs / "old-stuff" / "120000-FFFFFFFF").mkdir(parents=True)

    svc = Service(workdir, "retention_days: 1\nreport_index: index.sqlite\n", None, None)
    try:
        svc.wait_ready()
        svc.wait_log("Retention: 2 reports older than 1 days deleted")
        lines = svc.log_lines()
        assert lines.index("Retention: deleted report 2020-01-01/120000-AAAAAAAA") < \
            lines.index("Retention: deleted report 2020-01-02/120000-CCCCCCCC")
        left = {str(p.relative_to(bugs)) for p in bugs.rglob("*")}
        assert left == {"2020-01-02", "2020-01-02/notes.txt", "2020-01-03", "2020-01-04",
                        "2020-01-04/120000-EEEEEEEE", "old-stuff", "old-stuff/120000-FFFFFFFF",
                        yesterday, f"{yesterday}/120000-BBBBBBBB",
                        f"{yesterday}/120000-BBBBBBBB/details.log.gz"}
        assert (outside / "120000-DDDDDDDD" / "precious.txt").read_text() == "not the service's"
        assert [r["id"] for r in wait_indexed(svc, 1)] == [f"{yesterday}/120000-BBBBBBBB"]
    finally:
        svc.stop()


def test_without_retention_days_nothing_is_deleted(start, tmp_path):
    svc = start("")
    plant(svc.bugs, "2020-01-01/120000-AAAAAAAA")
    assert svc.request("GET", "/api/listing/2020-01-01/120000-AAAAAAAA/")[0] == 200
    assert not any("Retention" in l for l in svc.log_lines())
    assert (svc.bugs / "2020-01-01/120000-AAAAAAAA/details.log.gz").exists()
