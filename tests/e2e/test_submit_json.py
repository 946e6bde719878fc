"""The submission endpoint with JSON bodies: methods and CORS, the request gate and its
refusals, and JSON reports stored on disk."""

import gzip
import json
import os
import re
import socket
import stat
import time

import pytest

PREFIX = "http://bugs.example/api"
CONFIG = f"api_prefix: {PREFIX}\n"
CORS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "POST, OPTIONS",
    "Access-Control-Allow-Headers": "Origin, X-Requested-With, Content-Type, Accept",
}
ID_RE = re.compile(r"^\d{4}-\d{2}-\d{2}/\d{6}-[A-Z2-7]{8}$")


@pytest.fixture
def svc(start):
    return start(CONFIG)


def report_dirs(svc):
    """Report IDs present under bugs/, as 'day/report'."""
    out = []
    for day in sorted(svc.bugs.iterdir()):
        if day.is_dir():
            out += [f"{day.name}/{r.name}" for r in sorted(day.iterdir())]
    return out


def post(svc, body, content_type="application/json", conn=None):
    headers = {"Content-Type": content_type} if content_type else {}
    if isinstance(body, str):
        body = body.encode()
    if conn is None:
        return svc.request("POST", "/api/submit", body=body, headers=headers)
    conn.request("POST", "/api/submit", body=body, headers=headers)
    r = conn.getresponse()
    return r.status, r.headers, r.read()


def split_response(raw):
    """Splits a raw HTTP/1.1 answer into (status, headers dict, body), undoing chunking."""
    head, _, rest = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    if headers.get("transfer-encoding") == "chunked":
        body = b""
        while rest:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line, 16)
            if size == 0:
                break
            body += rest[:size]
            rest = rest[size + 2:]
    else:
        body = rest[:int(headers.get("content-length", len(rest)))]
    return status, headers, body


def raw_exchange(svc, data, half_close=False, until=b"", timeout=10):
    """Sends data on a fresh connection and reads the answer until `until` appears in it,
    the server closes, or the timeout passes."""
    with socket.create_connection(("127.0.0.1", svc.port), timeout=timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        got = b""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if until and until in got:
                break
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            got += chunk
        return split_response(got)


def assert_error_reply(headers, cors=True):
    assert headers.get("content-type") == "text/plain; charset=utf-8"
    assert headers.get("x-content-type-options") == "nosniff"
    for k, v in CORS.items():
        assert (headers.get(k.lower()) if isinstance(headers, dict) else headers.get(k)) == (
            v if cors else None)


def wait_lines(svc, *needles):
    for n in needles:
        svc.wait_log(n)
    return svc.log_lines()


# --- methods and CORS -----------------------------------------------------------------

@pytest.mark.parametrize("method", ["GET", "PUT", "DELETE", "post"])
def test_other_methods_get_405_without_cors(svc, method):
    status, headers, body = svc.request(method, "/api/submit", body=b"{}" if method != "GET" else None)
    assert status == 405
    assert body == b"{}"
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    for k in CORS:
        assert headers.get(k) is None
    assert headers.get("Allow") is None
    assert report_dirs(svc) == []


def test_head_gets_405_without_body(svc):
    c = svc.conn()
    c.request("HEAD", "/api/submit")
    r = c.getresponse()
    assert r.status == 405
    assert r.read() == b""
    assert r.getheader("Access-Control-Allow-Origin") is None
    c.close()


def test_options_preflight_answers_with_cors_and_creates_nothing(svc):
    status, headers, body = svc.request(
        "OPTIONS", "/api/submit",
        headers={"Origin": "https://app.example", "Access-Control-Request-Method": "POST"})
    assert status == 200
    assert body == b"{}"
    for k, v in CORS.items():
        assert headers[k] == v
    assert report_dirs(svc) == []
    assert not any("Handling report submission" in l for l in svc.log_lines())


# --- the gate -----------------------------------------------------------------------

def request_head(length_header, extra=""):
    return ("POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"{length_header}{extra}\r\n").encode()


def test_chunked_upload_is_refused_and_its_directory_removed(svc):
    chunked = request_head("Transfer-Encoding: chunked\r\n") + b"2\r\n{}\r\n0\r\n\r\n"
    status, headers, body = raw_exchange(svc, chunked, until=b"length\n")
    assert status == 400
    assert body == b"Bad content-length\n"
    assert_error_reply(headers)
    lines = wait_lines(svc, "Couldn't parse content-length")
    i = next(i for i, l in enumerate(lines) if l.startswith("Handling report submission"))
    assert lines[i + 1] == "Couldn't parse content-length Content-Length is missing or empty"
    # The report directory went, the day's directory stays.
    days = [d for d in svc.bugs.iterdir()]
    assert len(days) == 1 and days[0].is_dir()
    assert list(days[0].iterdir()) == []
    listing = lines[i].removeprefix("Handling report submission; listing URI will be ")
    assert listing.startswith(PREFIX + "/listing/" + days[0].name + "/")


@pytest.mark.parametrize("value,error", [
    ("", "Content-Length is missing or empty"),
    ("2, 2", 'Content-Length "2, 2" is not a number'),
])
def test_content_length_that_is_not_a_number_is_refused(svc, value, error):
    status, headers, body = raw_exchange(
        svc, request_head(f"Content-Length: {value}\r\n") + b"{}", until=b"length\n")
    assert (status, body) == (400, b"Bad content-length\n")
    assert_error_reply(headers)
    svc.wait_log(f"Couldn't parse content-length {error}")
    assert report_dirs(svc) == []


def test_declared_length_above_the_limit_gets_413_before_any_body(svc):
    # Only the header goes out: the answer must not wait for 55 MiB.
    status, headers, body = raw_exchange(svc, request_head("Content-Length: 57671681\r\n"),
                                         until=b"57671680)\n")
    assert status == 413
    assert body == b"Content too large (max 57671680)\n"
    assert_error_reply(headers)
    svc.wait_log("Content-length 57671681 too large")
    assert report_dirs(svc) == []


def test_declared_length_at_the_limit_passes_the_gate(svc):
    # The body stops after "{": the JSON reader, not the gate, refuses it.
    status, headers, body = raw_exchange(svc, request_head("Content-Length: 57671680\r\n") + b"{",
                                         half_close=True)
    assert status == 400
    assert body.startswith(b"Could not decode payload: ")
    assert not any("too large" in l for l in svc.log_lines())


@pytest.mark.parametrize("content_type", [None, "", "text/plain", "application/x-www-form-urlencoded",
                                          "application/json; charset=utf-8", "not a media type;;"])
def test_anything_but_multipart_goes_to_the_json_reader(svc, content_type):
    status, headers, body = post(svc, '{"text":"x"}', content_type=content_type)
    assert status == 200, body
    assert body == b"{}\n"
    assert len(report_dirs(svc)) == 1


def test_multipart_in_mixed_case_goes_to_the_multipart_reader(svc):
    status, headers, body = post(svc, '{"text":"x"}', content_type="Multipart/Form-DATA; boundary=zzz")
    assert (status, body) == (400, b"Bad multipart data\n")
    assert_error_reply(headers)
    assert any(l.startswith("Error parsing multipart data: ") for l in wait_lines(svc, "Error parsing multipart data:"))
    assert report_dirs(svc) == []


@pytest.mark.parametrize("doc,error", [
    ("{", "unexpected EOF"),
    ("", "EOF"),
    ('{"text":5}', 'json: "text" must be a string, not a number'),
    ('{"labels":"a"}', 'json: "labels" must be an array of strings, not a string'),
    ("[1 2]", "invalid character '2' after array element at offset 3"),
])
def test_json_refusals_show_the_reader_error(svc, doc, error):
    status, headers, body = post(svc, doc)
    assert status == 400
    assert body == f"Could not decode payload: {error}\n".encode()
    assert_error_reply(headers)
    assert f"Error parsing JSON body {error}" in wait_lines(svc, "Error parsing JSON body")
    assert report_dirs(svc) == []
    assert len(list(svc.bugs.iterdir())) == 1  # the day's directory


def test_report_directory_that_cannot_be_made_gives_500(start):
    svc = start(CONFIG)
    svc.bugs.rmdir()
    svc.bugs.write_text("not a directory")
    status, headers, body = post(svc, '{"text":"x"}')
    assert (status, body) == (500, b"Internal error\n")
    assert_error_reply(headers)
    assert "Unable to create report directory mkdir bugs: not a directory" in wait_lines(
        svc, "Unable to create report directory")
    assert not any("Handling report submission" in l for l in svc.log_lines())


def test_failing_forwarding_step_gives_500_and_keeps_the_report(start):
    svc = start(CONFIG + 'generic_webhook_urls:\n  - "http://127.0.0.1:1/%zz"\n')
    status, headers, body = post(svc, '{"text":"x"}')
    assert (status, body) == (500, b"Internal error\n")
    assert_error_reply(headers)
    assert any(l.startswith("Error handling report submission: ")
               for l in wait_lines(svc, "Error handling report submission:"))
    [rid] = report_dirs(svc)
    assert (svc.bugs / rid / "details.log.gz").is_file()


# --- stored reports -----------------------------------------------------------------

def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_json_report_is_stored_and_answered(svc):
    doc = {
        "text": " \u00a0It crashed <b>twice</b>\n\n",
        "app": "kivo",
        "version": "1.2.3",
        "user_agent": "Mozilla/5.0",
        "data": {"device": "pixel", "Version": "from data"},
        "labels": ["crash", "ui"],
        "logs": [
            {"id": "console.log", "lines": "line 1\nline 2\n"},
            {"id": "x.txt.gz", "lines": "plain text, compressed here"},
            {"id": "../evil.log", "lines": "kept under a made-up name"},
        ],
        "ignored": {"deep": [1, 2, 3]},
    }
    c = svc.conn()
    status, headers, body = post(svc, json.dumps(doc), conn=c)
    assert status == 200
    assert body == b"{}\n"
    assert headers["Content-Type"] == "application/json"
    for k, v in CORS.items():
        assert headers[k] == v
    # The connection stays usable for a second report.
    status2, _, body2 = post(svc, "null", conn=c)
    c.close()
    assert (status2, body2) == (200, b"{}\n")

    rids = report_dirs(svc)
    assert len(rids) == 2
    assert all(ID_RE.match(r) for r in rids)
    lines = svc.log_lines()
    handled = [l.removeprefix("Handling report submission; listing URI will be ")
               for l in lines if l.startswith("Handling report submission")]
    assert sorted(handled) == sorted(f"{PREFIX}/listing/{r}" for r in rids)

    rid = handled[0].removeprefix(PREFIX + "/listing/")
    d = svc.bugs / rid
    assert sorted(p.name for p in d.iterdir()) == [
        "console.log.gz", "details.log.gz", "logs-0002.log.gz", "x.txt.gz"]
    logs = {"console.log.gz": "line 1\nline 2\n", "x.txt.gz": "plain text, compressed here",
            "logs-0002.log.gz": "kept under a made-up name"}
    for name, content in logs.items():
        raw = (d / name).read_bytes()
        assert raw[:4] == b"\x1f\x8b\x08\x00"  # gzip, no name or comment
        assert raw[4:8] == b"\x00\x00\x00\x00"  # no modification time
        assert gzip.decompress(raw).decode() == content
        assert mode_of(d / name) == 0o666 & ~current_umask()
    assert mode_of(d / "details.log.gz") == 0o644 & ~current_umask()
    assert gzip.decompress((d / "details.log.gz").read_bytes()).decode() == (
        "It crashed <b>twice</b>\n\n"
        "Number of logs: 3\n"
        "Application: kivo\n"
        "Labels: crash, ui\n"
        "User-Agent: Mozilla/5.0\n"
        "Version: 1.2.3\n"
        "device: pixel\n")

    empty = svc.bugs / handled[1].removeprefix(PREFIX + "/listing/")
    assert [p.name for p in empty.iterdir()] == ["details.log.gz"]
    assert gzip.decompress((empty / "details.log.gz").read_bytes()) == (
        b"\n\nNumber of logs: 0\nApplication: \nLabels: \n")


def test_log_named_like_the_summary_gets_a_made_up_name(svc):
    doc = {"text": "t", "logs": [{"id": "details.log", "lines": "first"},
                                 {"id": "details.log.gz", "lines": "second"}]}
    status, _, body = post(svc, json.dumps(doc))
    assert (status, body) == (200, b"{}\n")
    [rid] = report_dirs(svc)
    d = svc.bugs / rid
    assert gzip.decompress((d / "logs-0000.log.gz").read_bytes()) == b"first"
    assert gzip.decompress((d / "logs-0001.log.gz").read_bytes()) == b"second"
    assert gzip.decompress((d / "details.log.gz").read_bytes()).startswith(b"t\n\nNumber of logs: 2\n")


def test_legacy_android_report(svc):
    doc = {"app": "", "user_agent": "Android", "data": {"x": "y"},
           "version": "Version: 1.2\n\n   \n a : b : c \nfoo"}
    status, _, body = post(svc, json.dumps(doc))
    assert (status, body) == (200, b"{}\n")
    [rid] = report_dirs(svc)
    assert gzip.decompress((svc.bugs / rid / "details.log.gz").read_bytes()).decode() == (
        "\n\nNumber of logs: 0\nApplication: kivo-android\nLabels: \n"
        "Version: 1.2\na: b : c\nfoo: \nx: y\n")
