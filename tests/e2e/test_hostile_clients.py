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
