"""SIGTERM and SIGINT: requests in flight finish within the grace, new connections are
refused, what is still running when the grace ends is cut off without leaving a
report behind, and a second signal ends the process at once."""

import signal
import socket
import threading
import time

import pytest

from forms import multipart
from test_http_core import read_response

MIB = 1 << 20


def refused(svc):
    """Whether a new connection to the service is refused now."""
    try:
        with socket.create_connection(("127.0.0.1", svc.port), timeout=2) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            return s.recv(100) == b""
    except ConnectionRefusedError:
        return True
    except ConnectionResetError:
        return True


def wait_refused(svc):
    deadline = time.monotonic() + 10
    while not refused(svc):
        assert time.monotonic() < deadline, "still accepting after the signal"
        time.sleep(0.05)


def upload(svc, size):
    """Opens a submission of an attachment of size bytes; returns (socket, body)."""
    body, headers = multipart([("text", "in flight"), ("app", "app")],
                              [("file", "big.png", bytes(range(256)) * (size // 256))])
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=30)
    s.sendall(b"POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Type: " +
              headers["Content-Type"].encode() + b"\r\nContent-Length: %d\r\n\r\n" % len(body))
    return s, body


def wait_report_dir(svc):
    deadline = time.monotonic() + 10
    while not list(svc.bugs.glob("*/*")):
        assert time.monotonic() < deadline, "the submission never started"
        time.sleep(0.02)
    return list(svc.bugs.glob("*/*"))[0]


def test_upload_in_flight_completes_and_the_service_exits_0(start):
    svc = start("shutdown_grace_seconds: 20\n")
    s, body = upload(svc, 20 * MIB)
    with s:
        s.sendall(body[: 2 * MIB])
        report = wait_report_dir(svc)
        svc.proc.send_signal(signal.SIGTERM)
        wait_refused(svc)
        for at in range(2 * MIB, len(body), MIB):  # the rest, slowly
            s.sendall(body[at: at + MIB])
            time.sleep(0.02)
        status, _, answer = read_response(s)
        assert (status, answer) == (200, b"{}\n"), answer
    assert svc.wait_exit(timeout=20) == 0
    assert (report / "big.png").stat().st_size == 20 * MIB
    assert (report / "big.png").read_bytes() == bytes(range(256)) * (20 * MIB // 256)
    assert (report / "details.log.gz").exists()
    assert svc.log_lines()[-1] == "Stopped on SIGTERM; nothing was in flight"


def test_idle_connections_close_at_once_and_nothing_waits(start):
    svc = start("shutdown_grace_seconds: 20\n")
    with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as idle:
        idle.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_response(idle)[2] == b"ok"
        svc.proc.send_signal(signal.SIGINT)
        assert idle.recv(100) == b""
    assert svc.wait_exit(timeout=10) == 0
    assert svc.log_lines()[-1] == "Stopped on SIGINT; nothing was in flight"


def test_submission_still_running_when_the_grace_ends_leaves_no_report(start):
    svc = start("shutdown_grace_seconds: 1\n")
    s, body = upload(svc, 4 * MIB)
    with s:
        s.sendall(body[:MIB])  # and then stalls
        wait_report_dir(svc)
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.wait_exit(timeout=15) == 0
    assert list(svc.bugs.glob("*/*")) == [], "the cut-off submission left its directory"
    assert svc.log_lines()[-1] == ("Stopped on SIGTERM; cut off in flight: 1 request, "
                                   "0 background sends")


def test_second_signal_exits_at_once(start):
    svc = start("shutdown_grace_seconds: 60\n")
    s, body = upload(svc, 4 * MIB)
    with s:
        s.sendall(body[:MIB])
        wait_report_dir(svc)
        svc.proc.send_signal(signal.SIGTERM)
        wait_refused(svc)
        began = time.monotonic()
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.wait_exit(timeout=10) == 1
        assert time.monotonic() - began < 10
    assert list(svc.bugs.glob("*/*")) == [], "the cut-off submission left its directory"
    assert svc.log_lines()[-1] == ("Stopping at once on a second SIGTERM; 1 request and "
                                   "0 background sends cut off")
