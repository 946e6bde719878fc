"""Black-box tests of the report listing without authentication: path rules, the
directory listing and its redirect, attachments with conditional and range requests,
compressed logs sent as stored or decompressed, and the security header."""

import gzip
import http.client
import os
import re
import socket
import subprocess
import time

import pytest

REPORT = "2024-03-05/142301-K7QZ2MBA"
SUMMARY = b"it broke\n\nNumber of logs: 1\nApplication: app\nLabels: \n"
LOG_TEXT = b"".join(b"line %d of the console log\n" % i for i in range(5000))
PNG = bytes(range(256)) * 40
CSP = "default-src 'none'"


@pytest.fixture
def svc(service):
    report = service.bugs / REPORT
    report.mkdir(parents=True)
    (report / "details.log.gz").write_bytes(gzip.compress(SUMMARY))
    (report / "console.log.gz").write_bytes(gzip.compress(LOG_TEXT))
    (report / "shot.png").write_bytes(PNG)
    (report / "photo.jpg").write_bytes(b"jpeg")
    (report / "PHOTO.JPG").write_bytes(b"JPEG")
    (report / "notes.txt").write_bytes(b"notes")
    (report / "data.json").write_bytes(b"{}")
    (report / "a..b.txt").write_bytes(b"two dots")
    (report / "plain.log.gz").write_bytes(b"not gzip at all")
    good = gzip.compress(LOG_TEXT)
    # A log still being written: a good header and the first half of the stream.
    (report / "corrupt.log.gz").write_bytes(good[: len(good) // 2])
    return service


def url(path=""):
    return "/api/listing/" + path


def raw_request(svc, lines):
    """Sends one HTTP/1.1 request with connection close, given its header lines."""
    head = "\r\n".join(lines) + "\r\nHost: x\r\nConnection: close\r\n\r\n"
    data = svc.raw(head.encode("latin-1"))
    status_line, _, rest = data.partition(b"\r\n")
    headers, _, body = rest.partition(b"\r\n\r\n")
    return int(status_line.split()[1]), headers.decode("latin-1"), body


def test_report_redirect_then_listing_in_byte_order(svc):
    status, h, body = svc.request("GET", url(REPORT))
    assert status == 301
    assert h["Location"] == "142301-K7QZ2MBA/"
    assert h["Content-Security-Policy"] == CSP
    assert body == b""

    status, h, _ = svc.request("GET", url(REPORT) + "?a=1&b")
    assert (status, h["Location"]) == (301, "142301-K7QZ2MBA/?a=1&b")

    status, h, body = svc.request("GET", url(REPORT + "/"))
    assert status == 200
    assert h["Content-Type"] == "text/html; charset=utf-8"
    assert h["Content-Security-Policy"] == CSP
    assert h["Last-Modified"]
    names = sorted(os.listdir(svc.bugs / REPORT))
    want = "<pre>\n" + "".join(f'<a href="{n}">{n}</a>\n' for n in names) + "</pre>\n"
    assert body.decode() == want
    assert names[0] == "PHOTO.JPG", "byte order puts capitals first"


def test_root_and_day_directories(svc):
    (svc.bugs / "2024-03-06").mkdir()
    status, _, body = svc.request("GET", url())
    assert status == 200
    assert body == b'<pre>\n<a href="2024-03-05/">2024-03-05/</a>\n<a href="2024-03-06/">2024-03-06/</a>\n</pre>\n'
    status, _, body = svc.request("GET", url("2024-03-05/"))
    assert status == 200
    assert b'<a href="142301-K7QZ2MBA/">142301-K7QZ2MBA/</a>\n' in body
    assert "Serving /" in svc.log_lines()


def test_directory_not_modified(svc):
    _, h, _ = svc.request("GET", url(REPORT + "/"))
    status, h2, body = svc.request("GET", url(REPORT + "/"), headers={"If-Modified-Since": h["Last-Modified"]})
    assert (status, body) == (304, b"")
    assert h2["Content-Security-Policy"] == CSP


@pytest.mark.parametrize("name,ctype", [
    ("shot.png", "image/png"),
    ("photo.jpg", "image/jpeg"),
    ("PHOTO.JPG", "application/octet-stream"),
    ("notes.txt", "text/plain; charset=utf-8"),
    ("data.json", "application/json"),
    ("a..b.txt", "text/plain; charset=utf-8"),
])
def test_attachment_content_types(svc, name, ctype):
    status, h, body = svc.request("GET", url(f"{REPORT}/{name}"))
    assert status == 200
    assert h["Content-Type"] == ctype
    assert h["Content-Security-Policy"] == CSP
    assert h["Accept-Ranges"] == "bytes"
    assert body == (svc.bugs / REPORT / name).read_bytes()
    assert int(h["Content-Length"]) == len(body)


def test_attachment_ranges_and_conditions(svc):
    path = url(f"{REPORT}/shot.png")
    status, h, body = svc.request("GET", path, headers={"Range": "bytes=100-199"})
    assert (status, h["Content-Range"], body) == (206, f"bytes 100-199/{len(PNG)}", PNG[100:200])
    assert h["Content-Length"] == "100"

    status, h, body = svc.request("GET", path, headers={"Range": "bytes=0-9,-10"})
    assert status == 206
    boundary = re.fullmatch(r"multipart/byteranges; boundary=(\S+)", h["Content-Type"]).group(1)
    parts = body.split(b"--" + boundary.encode())
    assert parts[0] == b"" and parts[-1] == b"--\r\n"
    assert f"Content-Range: bytes 0-9/{len(PNG)}".encode() in parts[1]
    assert parts[1].endswith(b"\r\n\r\n" + PNG[:10] + b"\r\n")
    assert parts[2].endswith(b"\r\n\r\n" + PNG[-10:] + b"\r\n")
    assert int(h["Content-Length"]) == len(body)

    status, h, body = svc.request("GET", path, headers={"Range": f"bytes={len(PNG)}-"})
    assert (status, h["Content-Range"], body) == (416, f"bytes */{len(PNG)}", b"invalid range: failed to overlap\n")
    assert h["Content-Security-Policy"] == CSP
    status, h, body = svc.request("GET", path, headers={"Range": "lines=1-2"})
    assert (status, body) == (416, b"invalid range\n")
    assert "Content-Range" not in h
    status, _, body = svc.request("GET", path, headers={"Range": "bytes=0-,0-"})
    assert (status, body) == (200, PNG)

    status, h, _ = svc.request("GET", path)
    last_modified = h["Last-Modified"]
    status, h, body = svc.request("GET", path, headers={"If-Modified-Since": last_modified})
    assert (status, body) == (304, b"")
    assert h["Content-Security-Policy"] == CSP
    status, _, _ = svc.request("GET", path, headers={"If-None-Match": "*"})
    assert status == 304
    status, _, _ = svc.request("GET", path, headers={"If-Match": '"abc"'})
    assert status == 412
    status, _, body = svc.request("GET", path, headers={"Range": "bytes=0-0", "If-Range": '"abc"'})
    assert (status, body) == (200, PNG)
    status, _, body = svc.request("GET", path, headers={"Range": "bytes=0-0", "If-Range": last_modified})
    assert (status, body) == (206, PNG[:1])

    status, h, body = svc.request("HEAD", path)
    assert (status, body, h["Content-Length"]) == (200, b"", str(len(PNG)))


def test_large_files_whole_and_in_parts(svc):
    # Large enough to leave the server's send buffer, so the bytes go out straight
    # from the file: offsets and lengths must still be exact.
    video = os.urandom(700_000)
    (svc.bugs / REPORT / "video.png").write_bytes(video)
    big_log = gzip.compress(os.urandom(300_000))
    (svc.bugs / REPORT / "big.log.gz").write_bytes(big_log)
    cases = [
        ("video.png", {}, 200, video),
        ("video.png", {"Range": "bytes=100000-299999"}, 206, video[100000:300000]),
        ("video.png", {"Range": "bytes=-65536"}, 206, video[-65536:]),
        ("video.png", {"Range": "bytes=0-99999,600000-"}, 206, None),
        ("big.log.gz", {"Accept-Encoding": "gzip"}, 200, big_log),
    ]
    for name, headers, status, want in cases:
        got_status, h, body = svc.request("GET", url(f"{REPORT}/{name}"), headers=headers)
        assert got_status == status, (name, headers)
        assert int(h["Content-Length"]) == len(body), (name, headers)
        if want is None:
            assert video[:100000] in body and video[600000:] in body
        else:
            assert body == want, (name, headers)
    status, h, body = svc.request("HEAD", url(f"{REPORT}/video.png"), headers={"Range": "bytes=1-700000"})
    assert (status, body, h["Content-Length"], h["Content-Range"]) == (206, b"", "699999", "bytes 1-699999/700000")


def test_gzip_sent_as_stored_or_decompressed(svc):
    path = url(f"{REPORT}/console.log.gz")
    stored = (svc.bugs / REPORT / "console.log.gz").read_bytes()
    for ae in ["gzip", "gzip, deflate", "deflate,gzip"]:
        status, h, body = svc.request("GET", path, headers={"Accept-Encoding": ae})
        assert status == 200, ae
        assert h["Content-Encoding"] == "gzip", ae
        assert h["Content-Length"] == str(len(stored)), ae
        assert h["Content-Type"] == "text/plain; charset=utf-8", ae
        assert h["Content-Security-Policy"] == CSP
        assert "Last-Modified" not in h and "Accept-Ranges" not in h
        assert body == stored, ae
    for ae in [None, "gzip;q=0.5", "GZIP", "x-gzip", "*"]:
        status, h, body = svc.request("GET", path, headers={"Accept-Encoding": ae} if ae else {})
        assert status == 200, ae
        assert "Content-Encoding" not in h, ae
        assert h["Content-Type"] == "text/plain; charset=utf-8", ae
        assert body == LOG_TEXT, ae

    # Two header lines, the second one naming gzip.
    status, headers, body = raw_request(svc, [
        f"GET {path} HTTP/1.1", "Accept-Encoding: deflate", "Accept-Encoding: gzip"])
    assert status == 200
    assert "content-encoding: gzip" in headers.lower()
    assert body == stored

    # Ranges and validators do not apply to compressed logs.
    status, h, body = svc.request("GET", path, headers={"Range": "bytes=0-9", "Accept-Encoding": "gzip"})
    assert (status, body) == (200, stored)
    status, h, body = svc.request("HEAD", url(f"{REPORT}/details.log.gz"), headers={"Accept-Encoding": "gzip"})
    assert (status, body) == (200, b"")
    assert h["Content-Length"] == str((svc.bugs / REPORT / "details.log.gz").stat().st_size)
    status, _, body = svc.request("GET", url(f"{REPORT}/details.log.gz"))
    assert body == SUMMARY


def test_broken_gzip_files(svc):
    status, h, body = svc.request("GET", url(f"{REPORT}/plain.log.gz"))
    assert (status, body) == (500, b"500 Internal Server Error\n")
    assert h["Content-Security-Policy"] == CSP
    status, h, body = svc.request("GET", url(f"{REPORT}/plain.log.gz"), headers={"Accept-Encoding": "gzip"})
    assert (status, body, h["Content-Encoding"]) == (200, b"not gzip at all", "gzip")

    # Decoded on the fly, a log that ends early must not arrive as a whole one: the
    # transfer is cut off, for every client and both framings.
    c = svc.conn()
    c.request("GET", url(f"{REPORT}/corrupt.log.gz"))
    r = c.getresponse()
    assert r.status == 200
    with pytest.raises(http.client.IncompleteRead) as cut:
        r.read()
    assert 0 < len(cut.value.partial) < len(LOG_TEXT)
    assert LOG_TEXT.startswith(cut.value.partial)
    c.close()
    for version in (["--http1.1"], ["--http1.0"]):
        done = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", *version,
                               f"http://127.0.0.1:{svc.port}" + url(f"{REPORT}/corrupt.log.gz")],
                              capture_output=True, text=True, timeout=30)
        assert done.stdout == "200", (version, done.stderr)
        # 18: transfer closed with data outstanding; 56: connection reset while
        # receiving, the only end an HTTP/1.0 close-delimited body can show.
        assert done.returncode == (18 if version == ["--http1.1"] else 56), (version, done.stderr)
    # The whole stored file, as stored, is still whole.
    status, _, body = svc.request("GET", url(f"{REPORT}/corrupt.log.gz"), headers={"Accept-Encoding": "gzip"})
    assert (status, body) == (200, (svc.bugs / REPORT / "corrupt.log.gz").read_bytes())


def test_path_rules(svc):
    cases = [
        (url(REPORT + "/a%00b"), 400, b"invalid URL path\n", False),
        (url("2024-03-05\\..\\x"), 400, b"invalid URL path\n", False),
        (url(REPORT + "/missing.png"), 404, b"404 page not found\n", False),
        (url(REPORT + "/notes.txt/x"), 500, b"500 Internal Server Error\n", False),
        ("/api/listing%2F" + REPORT + "/notes.txt", 404, b"404 page not found\n", False),
        (url(REPORT + "/a..b.txt"), 200, b"two dots", True),
    ]
    for path, status, body, csp in cases:
        got_status, h, got_body = svc.request("GET", path)
        assert (got_status, got_body) == (status, body), path
        assert ("Content-Security-Policy" in h) == csp, path
    for method in ["POST", "DELETE"]:
        status, _, body = svc.request(method, url(REPORT + "/notes.txt"))
        assert (status, body) == (200, b"notes"), method
    lines = svc.log_lines()
    # A control character from the request is written escaped, never as itself.
    assert f"Serving /{REPORT}/a\\x00b" in lines
    assert "Serving /2024-03-05\\..\\x" in lines


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_unreadable_file_is_forbidden(svc):
    p = svc.bugs / REPORT / "notes.txt"
    p.chmod(0)
    status, h, body = svc.request("GET", url(f"{REPORT}/notes.txt"))
    assert (status, body) == (403, b"403 Forbidden\n")
    assert h["Content-Security-Policy"] == CSP


def test_format_query(svc):
    # Repeated or differently written, the parameter asks for the listing.
    for query in ["format=tar.gz&format=tar.gz", "format=TAR.GZ", "format=zip"]:
        status, h, _ = svc.request("GET", url(REPORT) + "?" + query)
        assert (status, h["Location"]) == (301, "142301-K7QZ2MBA/?" + query), query
        status, h, body = svc.request("GET", url(REPORT + "/") + "?" + query)
        assert status == 200 and body.startswith(b"<pre>\n"), query
    # On a file it is ignored.
    status, _, body = svc.request("GET", url(REPORT + "/notes.txt?format=tar.gz"))
    assert (status, body) == (200, b"notes")
    # Once and exactly, it downloads without a redirect.
    status, h, body = svc.request("GET", url(REPORT) + "?format=tar.gz")
    assert (status, h["Content-Type"]) == (200, "application/gzip")
    assert h["Content-Security-Policy"] == CSP
    assert gzip.decompress(body)
    assert f"Serving tarball of {svc.bugs.resolve() / REPORT}" in svc.log_lines()


def test_index_html_rules(svc):
    d = svc.bugs / "handmade"
    d.mkdir()
    (d / "index.html").write_bytes(b"<p>hand</p>")
    status, h, body = svc.request("GET", url("handmade/"))
    assert (status, body) == (200, b"<p>hand</p>")
    status, h, _ = svc.request("GET", url("handmade/index.html?x=1"))
    assert (status, h["Location"]) == (301, "./?x=1")
