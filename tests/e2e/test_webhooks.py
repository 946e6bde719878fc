"""Generic webhooks: every stored report POSTed as JSON, in the background, to each
configured URL."""

import json
import signal
import socket
import threading
import time

import pytest

from forms import multipart
from http_peer import HttpPeer

PREFIX = "http://bugs.example/api"
SECRETS = ["ghp-SECRET-github", "glpat-SECRET-gitlab", "SECRET-slack-path", "SECRET-smtp-pass",
           "SECRET-hook-pass"]


def config(urls, extra=""):
    lines = [f"api_prefix: {PREFIX}", "generic_webhook_urls:"]
    lines += [f"  - {json.dumps(u)}" for u in urls]
    return "\n".join(lines) + "\n" + extra


def submit_multipart(svc):
    body, headers = multipart(
        [("text", "It <b>crashed</b> & burned"), ("app", "kivo"), ("version", "1.2.3"),
         ("label", "crash"), ("label", "ui"), ("device", "pixel\u00e9")],
        [("log", "console.log", b"line 1\n"), ("file", "screen.png", b"\x89PNG..."),
         ("file", "bad.jpeg", b"x")])
    return svc.request("POST", "/api/submit", body=body, headers=headers)


def submit_json(svc, doc):
    return svc.request("POST", "/api/submit", body=json.dumps(doc).encode(),
                       headers={"Content-Type": "application/json"})


def report_id(svc):
    [day] = [p for p in svc.bugs.iterdir()]
    [report] = [p for p in day.iterdir()]
    return f"{day.name}/{report.name}"


def wait_lines(svc, line, n, timeout=10):
    deadline = time.time() + timeout
    while sum(l == line for l in svc.log_lines()) < n:
        assert time.time() < deadline, f"{line!r} not logged {n} times:\n{svc.stderr()}"
        time.sleep(0.02)


def keys(body):
    return [k for k, _ in json.loads(body, object_pairs_hook=lambda pairs: pairs)]


def test_two_urls_get_the_same_body_and_no_secret(start):
    with HttpPeer() as one, HttpPeer() as two, HttpPeer() as slack, HttpPeer() as gitlab:
        gitlab.default(201, {"web_url": "https://gitlab.example/o/p/-/issues/7"})
        user_url = f"http://hook:{SECRETS[4]}@127.0.0.1:{two.port}/second?x=1"
        svc = start(config([one.url + "/first", user_url], f"""
github_token: {SECRETS[0]}
gitlab_url: {gitlab.url}
gitlab_token: {SECRETS[1]}
slack_webhook_url: {slack.url}/services/{SECRETS[2]}
smtp_password: {SECRETS[3]}
"""))
        status, _, answer = submit_multipart(svc)
        assert status == 200, svc.stderr()
        [a] = one.wait_requests(1)
        [b] = two.wait_requests(1)
        wait_lines(svc, "Got response 200 OK", 2)

    assert a.body == b.body
    for r, path in ((a, "/first"), (b, "/second?x=1")):
        assert r.method == "POST" and r.path == path
        assert r.headers["Content-Type"] == "application/json"
        assert int(r.headers["Content-Length"]) == len(r.body)
    assert a.body.endswith(b"}\n") and b"\n" not in a.body[:-1], "compact, one line feed"
    assert b"\\u003cb\\u003ecrashed\\u003c/b\\u003e \\u0026" in a.body
    assert keys(a.body) == ["id", "user_text", "app", "data", "labels", "logs", "logErrors",
                            "files", "fileErrors", "report_url", "listing_url"]
    rid = report_id(svc)
    assert json.loads(a.body) == {
        "id": rid, "user_text": "It <b>crashed</b> & burned", "app": "kivo",
        "data": {"Version": "1.2.3", "device": "pixel\u00e9"},
        "labels": ["crash", "ui"], "logs": ["console.log.gz"], "logErrors": None,
        "files": ["screen.png"], "fileErrors": ["Error saving bad.jpeg: Invalid upload filename"],
        "report_url": "https://gitlab.example/o/p/-/issues/7",
        "listing_url": f"{PREFIX}/listing/{rid}",
    }
    lines = svc.log_lines()
    making = [l for l in lines if l.startswith("Making generic webhook request")]
    assert making == [
        f"Making generic webhook request to URL  {one.url}/first",
        f"Making generic webhook request to URL  http://hook:xxxxx@127.0.0.1:{two.port}/second?x=xxxxx",
    ]
    for secret in SECRETS:
        assert secret not in a.body.decode(), secret
        assert secret not in svc.stderr(), secret


@pytest.mark.parametrize("labels,want_labels", [(None, None), ([], []), (["x"], ["x"])])
def test_json_report_lists_are_null_unless_given(start, labels, want_labels):
    with HttpPeer() as hook:
        svc = start(config([hook.url]))
        doc = {"text": "  hi  ", "app": "kivo", "user_agent": "ua", "data": {"b": "2", "B": "1"}}
        if labels is not None:
            doc["labels"] = labels
        status, _, _ = submit_json(svc, doc)
        assert status == 200
        [r] = hook.wait_requests(1)
    body = json.loads(r.body)
    assert body["labels"] == want_labels
    assert body["files"] is None and body["fileErrors"] is None
    assert body["logs"] is None and body["logErrors"] is None
    assert body["user_text"] == "hi"
    assert r.body.index(b'"B"') < r.body.index(b'"User-Agent"') < r.body.index(b'"b"')


def test_json_report_with_logs(start):
    with HttpPeer() as hook:
        svc = start(config([hook.url]))
        doc = {"text": "t", "logs": [{"id": "console.log", "lines": "a\n"},
                                     {"id": "../x.log", "lines": "b\n"}]}
        assert submit_json(svc, doc)[0] == 200
        [r] = hook.wait_requests(1)
    body = json.loads(r.body)
    assert body["logs"] == ["console.log.gz", "logs-0001.log.gz"]
    assert body["logErrors"] is None and body["files"] is None


def test_slow_webhook_does_not_hold_the_answer(start):
    with HttpPeer() as hook:
        hook.default(200, b"{}", delay=30)
        svc = start(config([hook.url], "shutdown_grace_seconds: 1\n"))
        status, _, answer = submit_json(svc, {"text": "t"})
        assert status == 200 and json.loads(answer) == {}
        hook.wait_requests(1)
        # Answered while the webhook still holds its request: nothing waited for it.
        assert "Got response" not in svc.stderr()
        # The service keeps serving meanwhile.
        assert svc.request("GET", "/health")[0] == 200
        # A termination signal waits for the send only as long as the grace allows.
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.wait_exit(timeout=10) == 0
        assert svc.log_lines()[-1] == ("Stopped on SIGTERM; cut off in flight: 0 requests, "
                                       "1 background send")


def test_webhook_send_in_flight_finishes_within_the_grace(start):
    with HttpPeer() as hook:
        hook.default(200, b"{}", delay=1)
        svc = start(config([hook.url], "shutdown_grace_seconds: 20\n"))
        status, _, _ = submit_json(svc, {"text": "t"})
        assert status == 200
        hook.wait_requests(1)
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.wait_exit(timeout=15) == 0
        lines = svc.log_lines()
        assert "Got response 200 OK" in lines, "the send was let finish"
        assert lines[-1] == "Stopped on SIGTERM; nothing was in flight"


# The reason phrase is the peer's own: Python's for 418 differs from the usual table's.
@pytest.mark.parametrize("code,line", [(500, "Got response 500 Internal Server Error"),
                                       (418, "Got response 418 I'm a Teapot")])
def test_error_status_is_logged_and_the_client_still_gets_200(start, code, line):
    with HttpPeer() as hook:
        hook.default(code, b"boom")
        svc = start(config([hook.url]))
        status, _, answer = submit_json(svc, {"text": "t"})
        assert status == 200
        [r] = hook.wait_requests(1)
        svc.wait_log(line)
        assert line in svc.log_lines()
        assert json.loads(r.body)["report_url"] == "", "present and empty without an issue"
        assert len(hook.requests) == 1, "no retry"


def test_answer_body_is_not_waited_for(start):
    # The head arrives, the promised body never does: the task is done with the head.
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]
        conns = []

        def serve():
            conn, _ = listener.accept()
            conns.append(conn)
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial")

        t = threading.Thread(target=serve, daemon=True)
        t.start()
        svc = start(config([f"http://127.0.0.1:{port}/hook"]))
        assert submit_json(svc, {"text": "t"})[0] == 200
        svc.wait_log("Got response 200 OK")
        t.join(5)
        for c in conns:
            c.close()


def test_url_without_scheme_fails_in_the_background(start):
    svc = start(config(["127.0.0.1/hook"]))
    assert submit_json(svc, {"text": "t"})[0] == 200
    svc.wait_log("Unable to submit notification")
    [line] = [l for l in svc.log_lines() if l.startswith("Unable to submit notification")]
    assert line == ('Unable to submit notification POST "127.0.0.1/hook": '
                    'the URL has no scheme (http or https)'), line
    assert "Making generic webhook request to URL  127.0.0.1/hook" in svc.log_lines()


@pytest.mark.parametrize("bad,error", [
    ("http://127.0.0.1/%zz", 'bad percent escape "%zz"'),
    ("http://127.0.0.1/a\tb", "control character in URL"),
])
def test_unparsable_url_fails_the_submission_after_earlier_urls(start, bad, error):
    with HttpPeer() as first, HttpPeer() as later:
        svc = start(config([first.url + "/a", bad, later.url + "/c"]))
        status, _, body = submit_json(svc, {"text": "t"})
        assert status == 500
        assert body.rstrip(b"\n") == b"Internal error"
        first.wait_requests(1)
        svc.wait_log("Got response 200 OK")
        assert later.requests == []
    lines = svc.log_lines()
    [line] = [l for l in lines if l.startswith("Unable to submit to URL")]
    shown = bad.replace("\t", "\\x09")  # control characters are written escaped
    assert line.startswith(f"Unable to submit to URL  {shown}   invalid URL "), line
    assert error in line
    assert any(l.startswith("Error handling report submission:") and error in l for l in lines)
