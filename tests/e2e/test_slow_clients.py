"""Clients that hold connections without using them, shown failing with small limits: a
header that never completes, a body that stalls, a download nobody reads, idle
keep-alive connections, and more connections than the cap. /health is answered
throughout."""

import http.client
import socket
import threading
import time

import pytest

from forms import multipart
from test_http_core import read_response

LIMITS = ("client_header_timeout: 1\nclient_body_timeout: 1\nsend_timeout: 1\n"
          "keepalive_timeout: 1\n")
REPORT = "2024-03-05/142301-K7QZ2MBA"


def connect(svc, receive_buffer=None):
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(15)
    s.connect(("127.0.0.1", svc.port))
    return s


def health(svc):
    assert svc.request("GET", "/health", timeout=10)[2] == b"ok"


def closed_by_server(s):
    """Reads until the server ends the connection; returns what came first."""
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk
    except ConnectionResetError:
        return got


@pytest.fixture
def svc(start):
    return start(LIMITS)


def test_header_trickled_in_is_cut_off_at_its_time_limit(svc):
    s = connect(svc)
    started = time.monotonic()
    ended = threading.Event()

    def trickle():
        # One byte every 0.2 s: each read makes progress, only the header's own
        # deadline can end it.
        try:
            for b in b"GET /health HTTP/1.1\r\nX-Slow: " + b"a" * 1000:
                if ended.is_set():
                    return
                s.send(bytes([b]))
                time.sleep(0.2)
        except OSError:
            pass

    t = threading.Thread(target=trickle)
    t.start()
    try:
        health(svc)
        assert closed_by_server(s) == b"", "no answer to a header that never ended"
        assert time.monotonic() - started < 12
    finally:
        ended.set()
        t.join()
        s.close()
    health(svc)


def test_idle_keep_alive_connection_is_closed(svc):
    with connect(svc) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_response(s)[2] == b"ok"
        assert closed_by_server(s) == b""
    health(svc)


def test_stalled_upload_ends_and_leaves_no_report(svc):
    body, headers = multipart([("text", "stalls"), ("app", "app")],
                              [("file", "big.bin", b"\0" * (10 << 20))])
    with connect(svc) as s:
        s.sendall(b"POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                  headers["Content-Type"].encode() + b"\r\nContent-Length: %d\r\n\r\n" % len(body))
        s.sendall(body[: 1 << 20])  # then nothing more
        health(svc)
        answer = closed_by_server(s)
        assert b"200 OK" not in answer
    assert list(svc.bugs.glob("*/*")) == [], "the cut upload left its report directory"
    health(svc)


def server_side_state(svc, client_port):
    """The TCP state of the service's end of the connection from client_port, or None."""
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        fields = line.split()
        local, remote, state = fields[1], fields[2], fields[3]
        if int(local.split(":")[1], 16) == svc.port and int(remote.split(":")[1], 16) == client_port:
            return state
    return None


def test_download_nobody_reads_is_given_up(svc):
    report = svc.bugs / REPORT
    report.mkdir(parents=True)
    size = 64 << 20
    (report / "big.bin").write_bytes(b"z" * size)
    with connect(svc, receive_buffer=4096) as s:
        s.sendall(b"GET /api/listing/" + REPORT.encode() + b"/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        client_port = s.getsockname()[1]
        svc.wait_log("Serving")
        health(svc)
        # The service's end leaves ESTABLISHED once it gives up on the stuck send.
        deadline = time.monotonic() + 15
        while server_side_state(svc, client_port) == "01" and time.monotonic() < deadline:
            time.sleep(0.05)
        assert server_side_state(svc, client_port) != "01", "the send was never given up"
        got = len(closed_by_server(s))
        assert got < size
    health(svc)


def refusal_lines(svc):
    return [l for l in svc.log_lines() if l.startswith("http: refusing connection from")]


def hold_answered(svc, n):
    """Opens n connections that have each been answered once. The fixture's own
    connections count against the cap until the service has seen them close, so a set
    in which one was refused is opened again, once the refusal log's second is over."""
    deadline = time.monotonic() + 10
    while True:
        held = [connect(svc) for _ in range(n)]
        try:
            for s in held:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                assert read_response(s)[2] == b"ok"
            return held
        except (OSError, AssertionError):
            for s in held:
                s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(1.1)


def test_connections_beyond_the_cap_are_closed_at_once(start):
    svc = start("max_connections: 4\n")
    held = hold_answered(svc, 4)
    try:
        earlier = len(refusal_lines(svc))
        began = time.monotonic()
        for _ in range(20):
            with connect(svc) as extra:
                extra.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                assert closed_by_server(extra) == b""
        elapsed = time.monotonic() - began
        deadline = time.monotonic() + 5
        while len(refusal_lines(svc)) == earlier and time.monotonic() < deadline:
            time.sleep(0.02)
        lines = refusal_lines(svc)[earlier:]
        assert 1 <= len(lines) <= 1 + int(elapsed), lines
        assert lines[0].endswith(": 4 connections open (max_connections)")
        # The connections already open still work.
        held[0].sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_response(held[0])[2] == b"ok"
        # Once one closes, a new connection is served again.
        held.pop().close()
        deadline = time.monotonic() + 10
        while True:
            try:
                health(svc)
                break
            except (OSError, AssertionError, http.client.HTTPException):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
    finally:
        for s in held:
            s.close()
