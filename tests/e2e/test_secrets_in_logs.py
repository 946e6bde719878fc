"""Secrets and outside text in the log: every destination configured with recognisable
credentials, against peers that refuse, fail, answer garbage, echo what they were sent
or hang up. No credential reaches standard output or error in any form, and text from
clients and peers can never start a line of its own."""

import base64
import json
import re
import socket
import time

import pytest

from raw_peer import RawPeer

GH_TOKEN = "ghp-SECRET-gh-token"
GL_TOKEN = "glpat-SECRET-gl-token"
SMTP_PASS = "SECRET-smtp-pass"
LISTING_PASS = "SECRET-listing-pass"
GH_URL = ("gh", "SECRET-gh-url-pass")
GL_URL = ("gl", "SECRET-gl-url-pass")
HOOK_URL = ("hook", "SECRET-hook-pass")
# The Slack path and every webhook query value are credentials too; all of them hold
# "SECRET", and so do the forms below that a peer sees on the wire.
ENCODED = [base64.b64encode(f"{u}:{p}".encode()) for u, p in (GH_URL, GL_URL, HOOK_URL)]
ENCODED.append(base64.b64encode(b"\0bugs\0" + SMTP_PASS.encode()))
FORGED = "2024/01/01 00:00:00 forged line"


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
    while m and len(body) < int(m.group(1)):
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def answer(conn, status_line, body, content_type=b"text/plain"):
    conn.sendall(status_line + b"\r\nContent-Type: " + content_type + b"\r\nContent-Length: " +
                 str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)


def http_fails(conn, peer):
    answer(conn, b"HTTP/1.1 500 Internal Server Error", read_request(conn))


def http_garbage(conn, peer):
    # An error whose body is no JSON: bugdrop quotes it, control characters and all.
    request = read_request(conn)
    conn.sendall(b"HTTP/1.1 502 Bad\r\nConnection: close\r\n\r\n\x1b[2J\x00" + request +
                 b"\r\n" + FORGED.encode() + b"\r\n\xff\xfe")


def http_echo(conn, peer):
    # A success that hands the request back as the address and as the reason.
    request = read_request(conn)
    text = request.decode("latin-1")
    first = request.split(b"\r\n", 1)[0]
    answer(conn, b"HTTP/1.1 201 " + first,
           json.dumps({"html_url": text, "web_url": text, "message": text}).encode(),
           b"application/json")


def http_close(conn, peer):
    read_request(conn)


def smtp_session(on_auth):
    def serve(conn, peer):
        f = conn.makefile("rb")
        conn.sendall(b"220 ready\r\n")
        while True:
            line = f.readline()
            if not line:
                return
            word = line[:4].upper()
            if word == b"EHLO":
                conn.sendall(b"250-hello\r\n250 AUTH PLAIN\r\n")
            elif word == b"AUTH":
                peer.auth_line = line.rstrip(b"\r\n")
                if not on_auth(conn, peer.auth_line):
                    return
            else:
                conn.sendall(b"550 5.0.0 you said before: " + peer.auth_line + b"\r\n")

    return serve


def smtp_refuses(conn, line):
    conn.sendall(b"535 5.7.8 rejected: " + line + b"\r\n")
    return True


def smtp_garbage(conn, line):
    conn.sendall(b"\x1b[31m" + line + b"\r\n")
    return True


def smtp_echo(conn, line):
    conn.sendall(b"235 2.7.0 welcome " + line + b"\r\n")
    return True


def smtp_close(conn, line):
    return False


MODES = {
    "fails": (http_fails, smtp_refuses),
    "garbage": (http_garbage, smtp_garbage),
    "echo": (http_echo, smtp_echo),
    "close": (http_close, smtp_close),
}


def config(destination, address):
    url = f"http://{address}"
    lines = ["listings_auth_user: maint", f"listings_auth_pass: {LISTING_PASS}"]
    if destination == "github":
        lines += [f"github_token: {GH_TOKEN}", f"github_api_url: http://{GH_URL[0]}:{GH_URL[1]}@{address}/",
                  "github_project_mappings:", "  kivo: o/r"]
    elif destination == "gitlab":
        lines += [f"gitlab_token: {GL_TOKEN}", f"gitlab_url: http://{GL_URL[0]}:{GL_URL[1]}@{address}"]
    elif destination == "slack":
        lines += [f"slack_webhook_url: {url}/services/T0/SECRET-slack-path"]
    elif destination == "email":
        lines += [f"smtp_server: {address}", "smtp_username: bugs", f"smtp_password: {SMTP_PASS}",
                  "email_addresses: [ops@example.com]"]
    else:
        lines += ["generic_webhook_urls:",
                  f"  - http://{HOOK_URL[0]}:{HOOK_URL[1]}@{address}/hook?token=SECRET-hook-query&n=7",
                  "  - 'http://bad:SECRET-bad-pass@127.0.0.1/%zz?token=SECRET-bad-query'"]
    return "\n".join(lines) + "\n"


def refusing_address():
    """A loopback port that is bound but never listens: every connection is refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s, f"127.0.0.1:{s.getsockname()[1]}"


def assert_clean(svc):
    out = (svc.dir / "stdout.txt").read_bytes()
    err = (svc.dir / "stderr.txt").read_bytes()
    for stream in (out, err):
        assert b"SECRET" not in stream, stream
        for e in ENCODED:
            assert e not in stream, (e, stream)
        assert not re.search(rb"[\x00-\x09\x0b-\x1f\x7f]", stream), stream
    for line in err.decode("latin-1").splitlines():
        assert re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", line), line
        assert not line[20:].startswith(FORGED), line


DESTINATIONS = ["github", "gitlab", "slack", "email", "webhook"]


@pytest.mark.parametrize("destination", DESTINATIONS)
@pytest.mark.parametrize("mode", ["refuse"] + list(MODES))
def test_no_secret_in_any_byte_of_the_output(start, destination, mode):
    held, address = refusing_address()
    try:
        if mode == "refuse":
            peer = None
        else:
            http_serve, smtp_on_auth = MODES[mode]
            peer = RawPeer(smtp_session(smtp_on_auth) if destination == "email" else http_serve)
            address = peer.address
            peer.__enter__()
        svc = start(config(destination, address))
        svc.request("POST", "/api/submit",
                    body=json.dumps({"text": "t", "app": "kivo"}).encode(),
                    headers={"Content-Type": "application/json"}, timeout=60)
        if destination == "webhook":
            # The good URL's send ends in the background with one of these lines.
            deadline = time.time() + 10
            while not any(l.startswith(("Got response", "Unable to submit notification"))
                          for l in svc.log_lines()):
                assert time.time() < deadline, svc.stderr()
                time.sleep(0.02)
        # Something was said about the failure, only not the secret.
        assert svc.log_lines()[2:], svc.stderr()
        assert_clean(svc)
    finally:
        held.close()
        if peer is not None:
            peer.__exit__()


def test_client_text_cannot_forge_a_line(start):
    svc = start("github_token: t\ngithub_project_mappings:\n  kivo: o/r\n")
    app = f"kivo\r\n{FORGED}\x1b[0m"
    status, _, _ = svc.request("POST", "/api/submit",
                               body=json.dumps({"text": "t", "app": app}).encode(),
                               headers={"Content-Type": "application/json"})
    assert status == 200
    svc.wait_log("Not creating GH issue")
    assert ("Not creating GH issue for unknown app kivo\\r\\n" + FORGED + "\\x1b[0m"
            in svc.log_lines())
    assert_clean(svc)
