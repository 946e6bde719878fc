"""Signed webhooks: with generic_webhook_secret every body carries a timestamp and an
HMAC-SHA256 signature that the README's receiver verifies; without it, neither."""

import json
import time

from conftest import HERE
from http_peer import HttpPeer

SECRET = "SECRET-webhook-signing-key"
REPORT = json.dumps({"app": "kivo", "text": "it broke", "data": {"é": "ü"}}).encode()


def readme_receiver():
    """The README's verify(), taken from its indented Python block and run as written."""
    lines = (HERE.parent.parent / "README.md").read_text().splitlines()
    first = lines.index("    import hashlib")
    block = []
    for line in lines[first:]:
        if line and not line.startswith("    "):
            break
        block.append(line[4:])
    scope = {}
    exec("\n".join(block), scope)
    return scope["verify"]


def submit(svc):
    status, _, _ = svc.request("POST", "/api/submit", body=REPORT,
                               headers={"Content-Type": "application/json"})
    assert status == 200, svc.stderr()


def test_each_body_is_signed_and_the_receiver_verifies_it(start):
    verify = readme_receiver()
    with HttpPeer() as one, HttpPeer() as two:
        svc = start(f"generic_webhook_secret: {SECRET}\n"
                    f"generic_webhook_urls: [{one.url}/a, {two.url}/b]\n")
        before = int(time.time())
        submit(svc)
        [a] = one.wait_requests(1)
        [b] = two.wait_requests(1)
        after = int(time.time())
        svc.wait_log("Got response 200 OK")

    secret = SECRET.encode()
    for r in (a, b):
        stamp = int(r.headers["X-Bugdrop-Timestamp"])
        assert before <= stamp <= after
        assert r.headers["X-Bugdrop-Signature"].startswith("sha256=")
        assert verify(secret, r.headers, r.body)
        # The check fails for any change: body, secret, or a time past the window.
        assert not verify(secret, r.headers, r.body.replace(b"kivo", b"kiwi"))
        assert not verify(b"another secret", r.headers, r.body)
        assert not verify(secret, r.headers, r.body, now=stamp + 301)
        assert verify(secret, r.headers, r.body, now=stamp + 299)
    assert a.body == b.body
    assert SECRET not in svc.stdout() + svc.stderr()


def test_without_a_secret_bodies_go_unsigned(start):
    with HttpPeer() as hook:
        svc = start(f"generic_webhook_urls: [{hook.url}/a]\n")
        submit(svc)
        [r] = hook.wait_requests(1)
    assert r.headers.get("X-Bugdrop-Timestamp") is None
    assert r.headers.get("X-Bugdrop-Signature") is None
