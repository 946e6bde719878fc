"""Attacks a client or the machine can mount on the service, each shown failing: a log
reader that goes away, a FIFO planted in the store, and requests that try to smuggle a
second request past the header checks."""

import os
import socket
import subprocess
import time

import pytest

from conftest import BIN, ADDRESS_IN_USE, free_port, owns_listener
from forms import multipart
from test_http_core import read_response

REPORT = "2024-03-05/142301-K7QZ2MBA"


def start_with_stderr_pipe(tmp_path):
    """Starts bugdrop with standard error on a pipe; returns (process, port, read end)."""
    for attempt in range(10):
        port = free_port()
        (tmp_path / "bugdrop.yaml").write_text("")
        read_end, write_end = os.pipe()
        proc = subprocess.Popen([BIN, "-config", str(tmp_path / "bugdrop.yaml"),
                                 "-listen", f"127.0.0.1:{port}"],
                                cwd=tmp_path, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=write_end)
        os.close(write_end)
        deadline = time.time() + 10
        while time.time() < deadline and proc.poll() is None:
            if owns_listener(proc.pid, port):
                return proc, port, read_end
            time.sleep(0.02)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        early = os.read(read_end, 65536)
        os.close(read_end)
        if ADDRESS_IN_USE.encode() not in early:
            raise AssertionError(f"bugdrop did not start: {early!r}")
    raise AssertionError("no free port")


def test_log_reader_gone_does_not_end_the_service(tmp_path):
    proc, port, read_end = start_with_stderr_pipe(tmp_path)
    try:
        (tmp_path / "bugs" / REPORT).mkdir(parents=True)
        (tmp_path / "bugs" / REPORT / "notes.txt").write_bytes(b"notes")
        os.close(read_end)  # the log collector goes away
        for _ in range(3):  # each request logs a line into the closed pipe
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"GET /api/listing/" + REPORT.encode() + b"/notes.txt HTTP/1.1\r\n"
                          b"Host: x\r\n\r\n")
                status, _, body = read_response(s)
                assert (status, body) == (200, b"notes")
            body, headers = multipart([("text", "it broke"), ("app", "app")])
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                          headers["Content-Type"].encode() +
                          b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                status, _, answer = read_response(s)
                assert status == 200, answer
        assert proc.poll() is None, f"bugdrop exited with {proc.returncode}"
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("name", ["notes.txt", "console.log.gz", "index.html"])
def test_fifo_in_the_store_is_refused_at_once(service, name):
    report = service.bugs / REPORT
    report.mkdir(parents=True)
    os.mkfifo(report / name)
    path = "/api/listing/" + REPORT + "/" + name
    for headers in ({}, {"Accept-Encoding": "gzip"}):
        status, _, body = service.request("GET", path, headers=headers, timeout=10)
        assert (status, body) == (500, b"500 Internal Server Error\n"), (name, headers)
    # The directory itself still lists, FIFO included; a FIFO index.html is no index.
    status, _, body = service.request("GET", "/api/listing/" + REPORT + "/", timeout=10)
    assert status == 200
    assert f'<a href="{name}">{name}</a>'.encode() in body
    assert service.request("GET", "/health")[2] == b"ok"


SMUGGLED = b"GET /SMUGGLED HTTP/1.1\r\nHost: x\r\n\r\n"
REFUSED = b"400 Bad Request"
GATE = b"Bad content-length\n"


@pytest.mark.parametrize("request_bytes,body", [
    # Folded lines, joined by one reader and not by the other.
    (b"POST /api/submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n , identity\r\n"
     b"Content-Length: %d\r\n\r\n" % len(SMUGGLED) + SMUGGLED, REFUSED),
    (b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n %d\r\n\r\n" % len(SMUGGLED)
     + SMUGGLED, REFUSED),
    (b"GET /health HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\tX-B: 2\r\n\r\n" + SMUGGLED, REFUSED),
    # Framing two readers could take differently: answered, then closed.
    (b"POST /api/submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
     b"Content-Length: %d\r\n\r\n0\r\n\r\n" % (5 + len(SMUGGLED)) + SMUGGLED, GATE),
    (b"POST /api/submit HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"0\r\n\r\n" + SMUGGLED, GATE),
    (b"POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Length: \r\n\r\n" + SMUGGLED, GATE),
    (b"POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n\r\n" + SMUGGLED, REFUSED),
    # Exactly one Host in HTTP/1.1.
    (b"GET /health HTTP/1.1\r\n\r\n" + SMUGGLED, REFUSED),
    (b"GET /health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + SMUGGLED, REFUSED),
], ids=["folded-coding", "folded-length", "folded-field", "chunked-and-length",
        "http10-coding", "empty-length", "bad-length", "no-host", "two-hosts"])
def test_nothing_is_smuggled_past_the_header_checks(service, request_bytes, body):
    raw = service.raw(request_bytes)
    assert raw.startswith(b"HTTP/1.1 400 Bad Request\r\n"), raw[:200]
    # An HTTP/1.0 client learns of the close from the missing keep-alive.
    http10 = request_bytes.split(b"\r\n", 1)[0].endswith(b"HTTP/1.0")
    assert (b"Connection: close\r\n" in raw) != http10
    assert b"keep-alive" not in raw
    assert raw.endswith(b"\r\n\r\n" + body), raw
    assert raw.count(b"HTTP/1.1 ") == 1, "a second answer came from the body"
    assert not any("SMUGGLED" in line for line in service.log_lines())
    assert list(service.bugs.glob("*/*")) == [], "no report was stored"
