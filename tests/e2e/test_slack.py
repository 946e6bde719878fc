"""Slack: one JSON message per stored report, posted to the incoming webhook; any
answer is a success, a failed send fails the submission, and the webhook's path (its
secret) never shows in a log line."""

import json
import re
import socket
import threading

import pytest

from http_peer import HttpPeer
from smtp_peer import SmtpPeer

PREFIX = "http://bugs.example/api"
SECRET = "T000/B000/SECRET-slack-path"


def config(webhook, extra=""):
    return f"api_prefix: {PREFIX}\nslack_webhook_url: {json.dumps(webhook)}\n{extra}"


def submit_json(svc, doc):
    return svc.request("POST", "/api/submit", body=json.dumps(doc).encode(),
                       headers={"Content-Type": "application/json"})


def submit_text(svc, text, app):
    """A multipart submission: the text is stored exactly, untrimmed."""
    b = "b0undary"
    body = "".join(f"--{b}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n{v}\r\n"
                   for k, v in (("text", text), ("app", app))) + f"--{b}--\r\n"
    return svc.request("POST", "/api/submit", body=body.encode(),
                       headers={"Content-Type": f"multipart/form-data; boundary={b}"})


def listing_urls(svc):
    return sorted(f"{PREFIX}/listing/{day.name}/{r.name}"
                  for day in svc.bugs.iterdir() for r in day.iterdir())


def submission_errors(svc):
    return [l for l in svc.log_lines() if l.startswith("Error handling report submission:")]


def test_message_layout(start):
    with HttpPeer() as slack:
        svc = start(config(f"{slack.url}/services/{SECRET}"))
        status, _, body = submit_json(svc, {"text": "it crashed", "app": "kivo-desktop"})
        assert status == 200, svc.stderr()
        [r] = slack.wait_requests(1)
    [listing] = listing_urls(svc)
    assert r.method == "POST"
    assert r.path == f"/services/{SECRET}"
    assert r.headers.get("Content-Type") == "application/json"
    assert r.body == ('{"text":"it crashed\\nApplication: kivo-desktop\\nReport: ' + listing +
                      '", "username": "Notifier", "icon_emoji": ":robot_face:"}').encode()
    assert body == b"{}\n"


def test_any_text_gives_the_three_members(start):
    texts = ['say "hi" \\ twice\\', "line one\r\nline two\n", "", "tab\there \x01 caf\u00e9 \u2028"]
    with HttpPeer() as slack:
        svc = start(config(f"{slack.url}/services/{SECRET}"))
        for text in texts:
            status, _, _ = submit_text(svc, text, "kivo")
            assert status == 200, svc.stderr()
        got = slack.wait_requests(len(texts))
    for text, r in zip(texts, got):
        doc = json.loads(r.body)
        assert list(doc) == ["text", "username", "icon_emoji"]
        assert doc["text"].startswith(text + "\nApplication: kivo\nReport: " + PREFIX + "/listing/")
        assert doc["username"] == "Notifier" and doc["icon_emoji"] == ":robot_face:"
    assert json.loads(got[2].body)["text"].startswith("\nApplication: kivo\n")


@pytest.mark.parametrize("status", [404, 500])
def test_error_answers_count_as_delivered(start, status):
    with HttpPeer() as slack, SmtpPeer() as mail, HttpPeer() as hook:
        slack.default(status, b"no_service")
        svc = start(config(f"{slack.url}/services/{SECRET}", f"""
smtp_server: {mail.server}
email_addresses: [ops@example.com]
generic_webhook_urls: [{hook.url}/hook]
"""))
        code, _, _ = submit_json(svc, {"text": "x", "app": "kivo"})
        assert code == 200, svc.stderr()
        mail.wait_messages(1)
        hook.wait_requests(1)
    assert submission_errors(svc) == []
    assert SECRET not in svc.stderr()


def test_refused_connection_fails_before_the_email(start, closed_port):
    port = closed_port
    with SmtpPeer() as mail:
        svc = start(config(f"http://127.0.0.1:{port}/services/{SECRET}?token=SECRET-q", f"""
smtp_server: {mail.server}
email_addresses: [ops@example.com]
"""))
        code, _, body = submit_json(svc, {"text": "x", "app": "kivo"})
        assert code == 500 and body == b"Internal error\n"
        assert mail.connections == 0
    [line] = submission_errors(svc)
    assert line.startswith(f'Error handling report submission: POST "http://127.0.0.1:{port}": '), line
    assert "refused" in line, line
    assert "SECRET" not in svc.stderr() and "services" not in svc.stderr()


@pytest.mark.parametrize("webhook,want", [
    (f"http://[::1/services/{SECRET}",
     "Can't connect to host http://[::1: invalid URL \"http://[::1\": missing ']' in host"),
    (f"http://127.0.0.1:9x/services/{SECRET}",
     "Can't connect to host http://127.0.0.1:9x: invalid URL \"http://127.0.0.1:9x\": "
     "invalid port \":9x\" after host"),
    (f"hooks.slack.example/services/{SECRET}", 'POST "": the URL has no scheme (http or https)'),
])
def test_unusable_address_fails_every_submission(start, webhook, want):
    svc = start(config(webhook))
    for _ in range(2):
        code, _, _ = submit_json(svc, {"text": "x", "app": "kivo"})
        assert code == 500
    assert submission_errors(svc) == ["Error handling report submission: " + want] * 2
    assert "SECRET" not in svc.stderr()


def test_answer_cut_short_still_counts_as_delivered(start):
    # Only the head of Slack's answer matters; a body that breaks off must not fail
    # the report or keep it from the e-mail.
    with socket.socket() as listener, SmtpPeer() as mail:
        listener.bind(("127.0.0.1", 0))
        listener.listen()

        def answer():
            conn, _ = listener.accept()
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    data += conn.recv(65536)
                head, body = data.split(b"\r\n\r\n", 1)
                length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
                while len(body) < length:
                    body += conn.recv(65536)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nok")

        t = threading.Thread(target=answer, daemon=True)
        t.start()
        svc = start(config(f"http://127.0.0.1:{listener.getsockname()[1]}/services/{SECRET}", f"""
smtp_server: {mail.server}
email_addresses: [ops@example.com]
"""))
        code, _, _ = submit_json(svc, {"text": "x", "app": "kivo"})
        t.join(5)
        assert code == 200, svc.stderr()
        mail.wait_messages(1)
    assert submission_errors(svc) == []
