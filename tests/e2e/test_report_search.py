"""The report index: the search API over stored reports (report_index set), backfill
from bugs/, and nothing of it when the key is not set."""

import gzip
import json
import re
import shutil

import pytest

from http_peer import HttpPeer
from search_util import search, submit, wait_indexed

INDEX = "report_index: bugdrop-index.sqlite\n"
PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 32


def ids(reports):
    return [r["id"] for r in reports]


@pytest.fixture(params=["sqlite", "postgresql"])
def index_key(request):
    """The report_index line of each backend: the same answers are expected of both."""
    if request.param == "sqlite":
        return INDEX
    return "report_index: " + request.getfixturevalue("postgres").new_database() + "\n"


@pytest.fixture
def filled(start, index_key):
    """A service holding four reports: (service, {name: id})."""
    with HttpPeer() as gh:
        gh.respond(201, {"html_url": "https://github.example/acme/app/issues/7"})
        gh.respond(500, {"message": "down"})
        svc = start(index_key + f"github_token: t\ngithub_api_url: {gh.url}\n"
                    "github_project_mappings:\n  tracked: acme/app\n  broken: acme/broken\n")
        names = {}
        submit(svc, {"text": "Crash on save\nsecond line", "app": "my-app", "version": "1.4.2",
                     "labels": ["ui", "crash"], "data": {"OS": "Linux", "Build": "nightly"},
                     "logs": [{"id": "console.log", "lines": "boot\nsave failed\n"}]})
        submit(svc, fields=[("text", "Saving hangs forever"), ("app", "my-app"),
                            ("version", "1.5.0"), ("label", "ui")],
               files=[("file", "shot.png", PNG)])
        assert submit(svc, {"text": "tracked report", "app": "tracked", "version": "2.0"})[0] == 200
        assert submit(svc, {"text": "broken forwarding", "app": "broken"})[0] == 500
        for r in wait_indexed(svc, 4):
            names[r["app"] + ":" + r["version"]] = r["id"]
        # The forwarding outcomes follow each report into the index.
        wait_indexed(svc, 1, "has=issue")
        wait_indexed(svc, 1, "has=failures")
        yield svc, names


def test_search_filters(filled):
    svc, n = filled
    crash, hangs, tracked, broken = (n["my-app:1.4.2"], n["my-app:1.5.0"], n["tracked:2.0"],
                                     n["broken:"])
    everything = sorted([crash, hangs, tracked, broken], reverse=True)
    cases = [
        ("", everything),
        ("q=crash", [crash]),
        ("q=CRASH%20SAVE", [crash]),
        ("q=%22on+save%22", [crash]),
        ("q=%22save+on%22", []),
        ("q=nightly", [crash]),                # detail values are searched too
        ("app=my-app", [hangs, crash]),
        ("version=1.*", [hangs, crash]),
        ("version=1.4.2", [crash]),
        ("label=ui", [hangs, crash]),
        ("label=ui&label=crash", [crash]),
        ("detail.OS=Linux", [crash]),
        ("has=logs", [crash]),
        ("has=files", [hangs]),
        ("has=issue", [tracked]),
        ("has=failures", [broken]),
        ("since=2000-01-01&until=2999-12-31", everything),
        ("until=2000-01-01", []),
    ]
    for query, want in cases:
        status, _, doc = search(svc, query)
        assert status == 200, query
        assert ids(doc["reports"]) == sorted(want, reverse=True), query


def test_result_rows_and_report(filled):
    svc, n = filled
    _, headers, doc = search(svc, "app=my-app&version=1.4.2")
    assert headers["Content-Type"] == "application/json"
    [row] = doc["reports"]
    rid = n["my-app:1.4.2"]
    day, rest = rid.split("/")
    received = f"{day}T{rest[0:2]}:{rest[2:4]}:{rest[4:6]}Z"
    assert row == {"id": rid, "received": received, "app": "my-app", "version": "1.4.2",
                   "labels": ["ui", "crash"], "text_excerpt": "Crash on save",
                   "logs": ["console.log.gz"], "files": [], "issue_url": None,
                   "listing_url": f"http://localhost:{svc.port}/api/listing/{rid}"}
    assert doc["next_cursor"] is None
    _, _, tracked = search(svc, "has=issue")
    assert tracked["reports"][0]["issue_url"] == "https://github.example/acme/app/issues/7"

    status, _, full = search(svc, path="/api/reports/" + rid)
    assert status == 200
    assert full["text"] == "Crash on save\nsecond line"
    assert full["details"] == {"Build": "nightly", "OS": "Linux", "Version": "1.4.2"}
    _, _, broken = search(svc, path="/api/reports/" + n["broken:"])
    assert broken["failed_steps"] == ["github"]


def test_paging_and_facets(filled):
    svc, n = filled
    seen, query = [], "limit=1"
    while True:
        _, _, doc = search(svc, query)
        seen += ids(doc["reports"])
        if doc["next_cursor"] is None:
            break
        query = "limit=1&cursor=" + doc["next_cursor"]
    assert seen == sorted(n.values(), reverse=True)

    status, _, facets = search(svc, "label=ui", path="/api/reports/facets")
    assert status == 200
    assert facets == {"app": [{"value": "my-app", "count": 2}],
                      "version": [{"value": "1.4.2", "count": 1}, {"value": "1.5.0", "count": 1}],
                      "label": [{"value": "ui", "count": 2}, {"value": "crash", "count": 1}]}


@pytest.mark.parametrize("query,error", [
    ("limit=0", "limit: must be between 1 and 500"),
    ("limit=501", "limit: must be between 1 and 500"),
    ("has=bugs", "has: must be logs, files, issue or failures"),
    ("since=2024-13-01", "since: not a date (YYYY-MM-DD or RFC 3339)"),
    ("until=soon", "until: not a date (YYYY-MM-DD or RFC 3339)"),
    ("cursor=r1.3230", "cursor: not a cursor from this service"),
])
def test_bad_parameters(service_with_index, query, error):
    for path in ("/api/reports", "/api/reports/facets"):
        status, headers, body = service_with_index.request("GET", f"{path}?{query}")
        assert status == 400
        assert headers["Content-Type"] == "application/json"
        assert body == json.dumps({"error": error}).encode() + b"\n"


@pytest.fixture
def service_with_index(start):
    return start(INDEX)


def test_unknown_report_and_method(service_with_index):
    for rid in ("2024-03-05/142301-K7QZ2MBA", "nothing", "2024-03-05/142301-k7qz2mba"):
        status, _, body = service_with_index.request("GET", "/api/reports/" + rid)
        assert status == 404, rid
        assert json.loads(body) == {"error": "no such report"}
    status, headers, _ = service_with_index.request("POST", "/api/reports", body=b"{}")
    assert status == 405 and headers["Allow"] == "GET, HEAD"


def test_behind_the_listing_credentials(start):
    svc = start(INDEX + "listings_auth_user: maint\nlistings_auth_pass: pw\n")
    status, headers, _ = svc.request("GET", "/api/reports")
    assert status == 401
    listing_status, listing_headers, _ = svc.request("GET", "/api/listing/")
    assert headers["WWW-Authenticate"] == listing_headers["WWW-Authenticate"]
    good = {"Authorization": "Basic bWFpbnQ6cHc="}  # maint:pw
    bad = {"Authorization": "Basic bWFpbnQ6eA=="}   # maint:x
    assert svc.request("GET", "/api/reports/facets", headers=bad)[0] == 401
    assert svc.request("GET", "/api/reports", headers=good)[0] == 200


def test_without_the_key_nothing_changes(start):
    svc = start("")
    submit(svc, {"text": "hello", "app": "a"})
    for path in ("/api/reports", "/api/reports/facets", "/reports/"):
        status, _, body = svc.request("GET", path)
        assert (status, body) == (404, b"404 page not found\n"), path
    assert sorted(p.name for p in svc.dir.iterdir()) == ["bugdrop.yaml", "bugs", "stderr.txt",
                                                         "stdout.txt"]
    assert "index" not in svc.stderr().lower()


@pytest.fixture
def restart():
    """restart(svc) -> a new service in the working directory of the stopped svc."""
    from conftest import Service
    started = []

    def _restart(svc):
        for attempt in range(10):
            again = Service(svc.dir, None, None, None)
            started.append(again)
            try:
                return again.wait_ready()
            except AssertionError:
                # Another process took the free port first: try another.
                if attempt == 9 or not again.lost_port_race():
                    raise
                again.stop()

    yield _restart
    for svc in started:
        svc.stop()


def test_backfill_rebuilds_adds_and_drops(start, restart):
    svc = start(INDEX)
    for i in range(3):
        submit(svc, {"text": f"report {i}", "app": "a", "labels": [f"l{i}"]})
    rows = wait_indexed(svc, 3)
    svc.stop()
    # A deleted index is rebuilt from the store, a report deleted from disk is left
    # out, and a directory without its summary waits until it has one.
    for name in ("bugdrop-index.sqlite", "bugdrop-index.sqlite-wal", "bugdrop-index.sqlite-shm"):
        (svc.dir / name).unlink(missing_ok=True)
    shutil.rmtree(svc.bugs / rows[0]["id"])
    (svc.bugs / rows[0]["id"].split("/")[0] / "235959-AAAAAAAA").mkdir()
    svc = restart(svc)
    svc.wait_log("Index backfill: 2 reports added, 0 removed")
    assert sorted(ids(wait_indexed(svc, 2))) == sorted(r["id"] for r in rows[1:])
    kept = rows[1]
    _, _, doc = search(svc, "label=" + kept["labels"][0])
    assert ids(doc["reports"]) == [kept["id"]]
    assert doc["reports"][0]["text_excerpt"] == "report " + kept["labels"][0][1:]

    svc.stop()
    shutil.rmtree(svc.bugs / rows[1]["id"])
    svc = restart(svc)
    svc.wait_log("Index backfill: 0 reports added, 1 removed")
    assert ids(wait_indexed(svc, 1)) == [rows[2]["id"]]


def test_unopenable_index_stops_start_up(start):
    svc = start("report_index: missing/dir/index.sqlite\n", wait=False)
    assert svc.wait_exit() == 1
    lines = [l for l in svc.log_lines() if l]
    assert lines[-1].startswith("Unable to open the report index: open missing/dir/index.sqlite: ")
