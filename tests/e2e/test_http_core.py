"""The HTTP layer as clients see it: framing, keep-alive, the router's redirects and
404s, "100 Continue", and the server's own refusals."""

import shutil
import socket
import subprocess

import pytest


def read_response(sock, head=False):
    """Reads one answer from sock; returns (status, {lower-cased name: value}, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed inside the header: {data!r}")
        data += chunk
    header, rest = data.split(b"\r\n\r\n", 1)
    lines = header.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        fields[name.strip().lower()] = value.strip()
    if head or status in (204, 304):
        return status, fields, b""
    if "content-length" in fields:
        size = int(fields["content-length"])
        while len(rest) < size:
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
        return status, fields, rest[:size]
    if fields.get("transfer-encoding") == "chunked":
        body = b""
        while True:
            while b"\r\n" not in rest:
                rest += sock.recv(65536)
            size_line, rest = rest.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            while len(rest) < size + 2:
                rest += sock.recv(65536)
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                return status, fields, body
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return status, fields, rest
        rest += chunk


def connect(svc):
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
    return s


def test_health_answers_every_method_with_ok(service):
    for method in ("GET", "POST", "PUT", "DELETE"):
        status, headers, body = service.request(method, "/health")
        assert (status, body) == (200, b"ok"), method
        assert headers["Content-Type"] == "text/plain; charset=utf-8"
        assert headers["Content-Length"] == "2"
        assert "Date" in headers
    status, headers, body = service.request("HEAD", "/health")
    assert (status, body) == (200, b"")
    assert headers["Content-Length"] == "2"


@pytest.mark.parametrize("path", ["/health/", "/api/submit/", "/nothing", "/", "/api/listingx"])
def test_unknown_paths_get_the_plain_404(service, path):
    status, headers, body = service.request("GET", path)
    assert status == 404
    assert body == b"404 page not found\n"
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    assert headers["X-Content-Type-Options"] == "nosniff"


@pytest.mark.parametrize("target,location", [
    ("/api/listing", "/api/listing/"),
    ("/api/listing?format=tar.gz", "/api/listing/?format=tar.gz"),
    ("/api/../health?x=1", "/health?x=1"),
    ("//health", "/health"),
    ("/api/./submit", "/api/submit"),
    ("/api/listing/a/../../submit", "/api/submit"),
])
def test_unclean_paths_and_the_bare_subtree_are_redirected(service, target, location):
    with connect(service) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        status, headers, body = read_response(s)
    assert status == 301
    assert headers["location"] == location
    assert body == f'<a href="{location}">Moved Permanently</a>.\n\n'.encode()


def test_keep_alive_and_http10(service):
    with connect(service) as s:
        for _ in range(3):
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            assert read_response(s)[2] == b"ok"
        s.sendall(b"HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_response(s, head=True)[0] == 200
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        status, headers, body = read_response(s)
        assert headers["connection"] == "close"
        assert s.recv(1) == b""

    with connect(service) as s:
        s.sendall(b"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        status, headers, body = read_response(s)
        assert (status, body, headers["connection"]) == (200, b"ok", "keep-alive")
        s.sendall(b"GET /health HTTP/1.0\r\n\r\n")
        assert read_response(s)[2] == b"ok"
        assert s.recv(1) == b""


def test_continue_is_sent_when_the_submission_reads_its_body(service):
    body = b'{"text": "crash", "app": "demo"}'
    with connect(service) as s:
        s.sendall(b"POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Expect: 100-continue\r\nContent-Length: " + str(len(body)).encode() +
                  b"\r\n\r\n")
        # Without "100 Continue" this read times out: the client holds the body back.
        interim = s.recv(25)
        assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(body)
        status, _, answer = read_response(s)
    assert status == 200, answer
    assert answer == b"{}\n"


def test_refused_upload_gets_no_continue_and_the_refusal_at_once(service):
    with connect(service) as s:
        s.sendall(b"POST /api/submit HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                  b"Content-Length: 60000000\r\n\r\n")
        status, headers, body = read_response(s)
        assert status == 413
        assert body == b"Content too large (max 57671680)\n"
        assert headers["connection"] == "close"
        assert s.recv(1) == b""


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
def test_curl_multipart_upload_with_expect(service):
    out = subprocess.run(
        ["curl", "-sS", "-v", "--max-time", "20", "-H", "Expect: 100-continue",
         "-F", "text=it broke", "-F", "app=demo",
         f"http://127.0.0.1:{service.port}/api/submit"],
        capture_output=True, text=True, check=True)
    assert "< HTTP/1.1 100 Continue" in out.stderr
    assert "< HTTP/1.1 200 OK" in out.stderr
    assert out.stdout == "{}\n"


def test_chunked_upload_counts_as_having_no_length(service):
    # The chunks frame the body even when a length is named as well; the gate then
    # refuses for the missing length, and the connection closes, as framing two
    # readers could take differently must not carry another request.
    with connect(service) as s:
        s.sendall(b"POST /api/submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                  b"Content-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
        status, fields, body = read_response(s)
        assert (status, body) == (400, b"Bad content-length\n")
        assert fields["connection"] == "close"
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        assert s.recv(65536) == b""


def test_unknown_transfer_coding_is_refused_and_nothing_is_smuggled(service):
    raw = service.raw(b"POST /api/submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
                      b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    assert raw.startswith(b"HTTP/1.1 501 Not Implemented\r\n")
    assert raw.count(b"HTTP/1.1") == 1


@pytest.mark.parametrize("request_bytes,status_line", [
    (b"GET /health HTTP/1.1\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n",
     b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
    (b"GET /health HTTP/1.1\r\n" + b"".join(b"X-%d: %s\r\n" % (i, b"f" * 60000) for i in range(20))
     + b"\r\n", b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
    (b"BROKEN\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
    (b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
], ids=["huge-field", "huge-header", "garbage", "bad-escape"])
def test_server_refusals_close_the_connection(service, request_bytes, status_line):
    raw = service.raw(request_bytes)
    assert raw.startswith(status_line)
    assert b"Connection: close\r\n" in raw
    # The service is still there for the next client.
    assert service.request("GET", "/health")[2] == b"ok"


def test_many_concurrent_connections(service):
    socks = [connect(service) for _ in range(200)]
    try:
        for s in socks:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        for s in socks:
            assert read_response(s)[2] == b"ok"
    finally:
        for s in socks:
            s.close()
