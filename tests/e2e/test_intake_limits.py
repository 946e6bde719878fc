"""Intake limits: a client over its rate gets 429 before its body is read, proxy
headers count only from trusted proxies, and uploads beyond max_concurrent_uploads get
503; all of it counted in the metrics."""

import json
import re
import socket
import time
import urllib.request

REPORT = json.dumps({"app": "kivo", "text": "it broke"}).encode()


def submit(svc, headers=None):
    return svc.request("POST", "/api/submit", body=REPORT,
                       headers={"Content-Type": "application/json", **(headers or {})})


def reports(svc):
    return len(list(svc.bugs.glob("*/*")))


def scrape(svc):
    svc.wait_log("Serving metrics on ")
    address = re.search(r"Serving metrics on (\S+)", svc.stderr()).group(1)
    with urllib.request.urlopen(f"http://{address}", timeout=10) as r:
        return r.read().decode()


def test_over_the_rate_a_client_is_refused_before_its_body(start):
    svc = start("intake_rate_limit: {per_client: 1/h, burst: 2}\nmetrics_listen: 127.0.0.1:0\n")
    assert [submit(svc)[0] for _ in range(2)] == [200, 200]
    status, headers, body = submit(svc)
    assert (status, body) == (429, b"Too many reports\n")
    assert 3590 <= int(headers["Retry-After"]) <= 3600  # the next report an hour on
    assert headers["Connection"] == "close"
    assert headers["Access-Control-Allow-Origin"] == "*"
    assert reports(svc) == 2

    # A client waiting for "100 Continue" never gets it: the refusal comes instead, and
    # the connection closes without the body being asked for.
    answer = svc.raw(b"POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 100000\r\nExpect: 100-continue\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 429 Too Many Requests\r\n"), answer
    assert b"100 Continue" not in answer and answer.endswith(b"Too many reports\n")

    # A forged X-Forwarded-For from a peer that is not a trusted proxy changes nothing.
    assert submit(svc, {"X-Forwarded-For": "203.0.113.9"})[0] == 429
    # Other routes are not limited.
    assert svc.request("GET", "/health")[0] == 200
    # One line per client per minute, however many refusals.
    assert sum("Too many reports from 127.0.0.1;" in l for l in svc.log_lines()) == 1
    text = scrape(svc)
    assert 'bugdrop_intake_refused_total{reason="client_rate"} 3\n' in text
    assert 'bugdrop_reports_total{app="other",outcome="refused"} 3\n' in text


def test_behind_a_trusted_proxy_each_forwarded_client_has_its_own_allowance(start):
    svc = start("intake_rate_limit: {per_client: 1/h, burst: 1}\n"
                "trusted_proxies: [10.0.0.0/8, 127.0.0.1/32]\n")
    forwarded = lambda client: {"X-Forwarded-For": f"{client}, 10.1.2.3"}
    assert submit(svc, forwarded("203.0.113.1"))[0] == 200
    assert submit(svc, forwarded("203.0.113.2"))[0] == 200
    assert submit(svc, forwarded("203.0.113.1"))[0] == 429
    # A client prepending an address of its choice is still itself.
    assert submit(svc, {"X-Forwarded-For": "198.51.100.1, 203.0.113.2"})[0] == 429
    assert submit(svc, {"Forwarded": "for=203.0.113.3"})[0] == 200
    svc.wait_log("Too many reports from 203.0.113.2;")


def test_uploads_beyond_the_maximum_get_503_until_one_ends(start):
    svc = start("max_concurrent_uploads: 1\n")
    with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as slow:
        slow.sendall(b"POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 100000\r\n\r\n{\"text\": \"")
        svc.wait_log("Handling report submission")
        status, headers, body = submit(svc)
        assert (status, body, headers["Retry-After"]) == (503, b"Too many uploads at once\n", "5")
        svc.wait_log("Too many uploads at once (max_concurrent_uploads 1 reached)")
    # The cut upload gives its place back once the service sees it gone.
    deadline = time.time() + 10
    while (status := submit(svc)[0]) == 503 and time.time() < deadline:
        time.sleep(0.05)
    assert status == 200


def test_limits_that_do_not_parse_stop_the_start(start):
    cases = [
        ("intake_rate_limit: {per_client: 30/d}",
         'intake_rate_limit: per_client: "30/d" is not a rate such as 30/m (per s, m or h)'),
        ("intake_rate_limit: {per_client: 30/m, brust: 5}",
         'intake_rate_limit: unknown key "brust" (per_client, burst, global)'),
        ("intake_rate_limit: {global: 5/s}\ntrusted_proxies: [10.0.0.0/33]",
         'trusted_proxies: "10.0.0.0/33" is not an address or network'),
        ("max_concurrent_uploads: -1", "max_concurrent_uploads: must not be negative"),
    ]
    for config, error in cases:
        svc = start(config + "\n", wait=False)
        assert svc.wait_exit() == 1
        assert f"Invalid config file: {error}" in svc.log_lines(), svc.stderr()
