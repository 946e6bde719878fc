"""Destinations that never stop talking: endless SMTP replies, endless HTTP answer heads
and bodies. Each fails its step with an error naming the peer, and the service's peak
resident memory stays small."""

import json

import pytest

from raw_peer import RawPeer, flood

LIMIT_KB = 100 * 1024

CHUNKED = b"HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
CHUNK = b"10000\r\n" + b"x" * 0x10000 + b"\r\n"
ENDLESS_HEAD = (b"HTTP/1.1 200 OK\r\n", b"X-Flood: " + b"a" * 1000 + b"\r\n")


def github(url):
    return (f"github_token: t0k\ngithub_api_url: {url}/\n"
            "github_project_mappings:\n  kivo: o/r\n")


def gitlab(url):
    return f"gitlab_token: t0k\ngitlab_url: {url}\n"


def slack(url):
    return f"slack_webhook_url: {url}/services/x\n"


def webhook(url):
    return f"generic_webhook_urls:\n  - {url}/hook\n"


def email(address):
    return f"smtp_server: {json.dumps(address)}\nemail_addresses:\n  - ops@example.com\n"


HEADER = "has more than 65536 bytes of header"
BODY = "has more than 1048576 bytes of body"

CASES = [
    # (label, config, peer behaviour, status, log line that ends the step, names the peer)
    ("github body", github, flood(CHUNKED, CHUNK), 500, BODY, True),
    ("github head", github, flood(*ENDLESS_HEAD), 500, HEADER, True),
    ("gitlab body", gitlab, flood(CHUNKED, CHUNK), 500, BODY, True),
    ("slack head", slack, flood(*ENDLESS_HEAD), 500, HEADER, True),
    ("webhook head", webhook, flood(*ENDLESS_HEAD), 200, HEADER, True),
    ("smtp greeting lines", email, flood(b"", b"220-hello\r\n", read_request=False), 500,
     "smtp: reply from 127.0.0.1 longer than 100 lines", False),
    ("smtp endless line", email, flood(b"220 ", b"x" * 4096, read_request=False), 500,
     "smtp: reply line from 127.0.0.1 longer than 4096 bytes", False),
]


def peak_resident_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


@pytest.mark.parametrize("label,make_config,serve,status,line,named", CASES,
                         ids=[c[0] for c in CASES])
def test_flood_fails_the_step_in_bounded_memory(start, label, make_config, serve, status, line,
                                                named):
    with RawPeer(serve) as peer:
        target = peer.address if make_config is email else peer.url
        svc = start(make_config(target))
        got, _, _ = svc.request("POST", "/api/submit",
                                body=json.dumps({"text": "t", "app": "kivo"}).encode(),
                                headers={"Content-Type": "application/json"}, timeout=60)
        assert got == status, svc.stderr()
        want = f"answer from {peer.url} {line}" if named else line
        svc.wait_log(want, timeout=30)
        assert peak_resident_kb(svc.proc.pid) < LIMIT_KB, label
        status_health, _, _ = svc.request("GET", "/health")
        assert status_health == 200
