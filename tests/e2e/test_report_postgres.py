"""Several instances over one store and one PostgreSQL index: each instance's search
finds every report exactly once, and backfill by two instances at once adds each
report once."""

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
