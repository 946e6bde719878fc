"""Metrics: the scrape on the metrics listener passes promtool's checks, and Debian's
real Prometheus server, scraping bugdrop every second, sees the counters move."""

import json
import re
import socket
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from forms import multipart
from conftest import HERE
from http_peer import HttpPeer

PROMETHEUS = "/usr/bin/prometheus"
PROMTOOL = "/usr/bin/promtool"


def metrics_address(svc):
    svc.wait_log("Serving metrics on ")
    return re.search(r"Serving metrics on (\S+)/metrics", svc.stderr()).group(1)


def scrape(address):
    with urllib.request.urlopen(f"http://{address}/metrics", timeout=10) as r:
        return r.headers["Content-Type"], r.read()


class Prometheus:
    """A Prometheus server in a temporary directory, scraping one target every second,
    on a loopback port it picks itself and logs."""

    def __init__(self, workdir, target):
        self.dir = workdir
        (workdir / "prometheus.yml").write_text(f"""
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: bugdrop
    static_configs:
      - targets: ["{target}"]
""")
        self._log = open(workdir / "prometheus.log", "wb")
        self.proc = subprocess.Popen(
            [PROMETHEUS, f"--config.file={workdir / 'prometheus.yml'}",
             f"--storage.tsdb.path={workdir / 'data'}", "--web.listen-address=127.0.0.1:0"],
            cwd=workdir, stdout=self._log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.address = self._wait_listening()
        self._wait_ready()

    def _log_text(self):
        self._log.flush()
        return (self.dir / "prometheus.log").read_text(errors="replace")

    def _wait_listening(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            assert self.proc.poll() is None, self._log_text()
            m = re.search(r'msg="Listening on" address=(127\.0\.0\.1:\d+)', self._log_text())
            if m:
                return m.group(1)
            time.sleep(0.05)
        raise AssertionError("prometheus did not listen:\n" + self._log_text())

    def _wait_ready(self, timeout=30):
        """Until its storage is open, Prometheus answers every query with 503."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                with urllib.request.urlopen(f"http://{self.address}/-/ready", timeout=5):
                    return
            except urllib.error.HTTPError as e:
                assert e.code == 503, e
            time.sleep(0.05)
        raise AssertionError("prometheus did not get ready:\n" + self._log_text())

    def query(self, expr):
        """The instant query's samples as {frozenset of labels: value}."""
        url = f"http://{self.address}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        with urllib.request.urlopen(url, timeout=10) as r:
            answer = json.load(r)
        assert answer["status"] == "success", answer
        return {frozenset(s["metric"].items()): float(s["value"][1])
                for s in answer["data"]["result"]}

    def wait_value(self, expr, want, timeout=30):
        deadline = time.time() + timeout
        got = None
        while time.time() < deadline:
            got = self.query(expr)
            if [*got.values()] == [want]:
                return
            time.sleep(0.2)
        raise AssertionError(f"{expr} is {got}, not {want}:\n{self._log_text()}")

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self._log.close()


@pytest.fixture
def prometheus(tmp_path):
    started = []

    def _start(target):
        workdir = tmp_path / "prometheus"
        workdir.mkdir()
        started.append(Prometheus(workdir, target))
        return started[-1]

    yield _start
    for p in started:
        p.stop()


def test_prometheus_sees_the_counters_move(start, prometheus):
    with HttpPeer() as hook:
        svc = start(f"""
metrics_listen: 127.0.0.1:0
github_project_mappings:
  kivo: example/kivo
generic_webhook_urls:
  - {hook.url}/hook
""")
        address = metrics_address(svc)
        content_type, first = scrape(address)
        assert content_type == "text/plain; version=0.0.4; charset=utf-8"
        checked = subprocess.run([PROMTOOL, "check", "metrics"], input=first,
                                 capture_output=True)
        assert checked.returncode == 0, checked.stdout + checked.stderr
        # The public port does not serve the scrape.
        assert svc.request("GET", "/metrics")[0] == 404

        prom = prometheus(address)
        prom.wait_value('up{job="bugdrop"}', 1)

        sent = 0
        for app in ("kivo", "kivo", "a-client-made-up-name"):
            doc = json.dumps({"app": app, "text": "it broke",
                              "logs": [{"id": "a.log", "lines": "x\n"}]}).encode()
            status, _, _ = svc.request("POST", "/api/submit", body=doc,
                                       headers={"Content-Type": "application/json"})
            assert status == 200, svc.stderr()
            sent += len(doc)
        body, headers = multipart([("app", "kivo")], [("file", "bad name.png", b"x")])
        assert svc.request("POST", "/api/submit", body=body, headers=headers)[0] == 200
        sent += len(body) + 1
        assert svc.request("POST", "/api/submit", body=b"{",
                           headers={"Content-Type": "application/json"})[0] == 400
        assert svc.request("GET", "/health")[0] == 200
        hook.wait_requests(4)

        prom.wait_value('bugdrop_reports_total{app="kivo",outcome="stored"}', 3)
        prom.wait_value('bugdrop_reports_total{app="other",outcome="stored"}', 1)
        prom.wait_value('bugdrop_reports_total{app="other",outcome="bad_request"}', 1)
        assert prom.query('bugdrop_reports_total{app="a-client-made-up-name"}') == {}
        prom.wait_value('bugdrop_stored_files_total{kind="log",result="stored"}', 3)
        prom.wait_value('bugdrop_stored_files_total{kind="attachment",result="failed"}', 1)
        prom.wait_value('bugdrop_http_requests_total{route="submit",code="2xx"}', 4)
        prom.wait_value('bugdrop_http_requests_total{route="submit",code="4xx"}', 1)
        prom.wait_value('bugdrop_http_requests_total{route="other",code="4xx"}', 1)
        prom.wait_value('bugdrop_http_requests_total{route="health",code="2xx"}', 1)
        prom.wait_value('bugdrop_forward_total{destination="webhook",result="success"}', 4)
        prom.wait_value('bugdrop_forward_duration_seconds_count{destination="webhook"}', 4)
        prom.wait_value("bugdrop_received_bytes_total", sent)
        on_disk = sum(f.stat().st_size for f in svc.bugs.rglob("*") if f.is_file())
        prom.wait_value("bugdrop_stored_bytes_total", on_disk)
        prom.wait_value("bugdrop_webhook_sends_in_flight", 0)
        prom.wait_value("bugdrop_open_connections", 0)
        with socket.create_connection(("127.0.0.1", svc.port)):
            prom.wait_value("bugdrop_open_connections", 1)
        prom.wait_value("bugdrop_build_info", 1)

    _, last = scrape(address)
    checked = subprocess.run([PROMTOOL, "check", "metrics"], input=last, capture_output=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_without_metrics_listen_nothing_new_is_logged_or_served(service):
    assert "metrics" not in service.stderr().lower()
    assert service.request("GET", "/metrics")[0] == 404


def readme_block(starting):
    """The README's indented code block whose first line is starting, dedented."""
    lines = (HERE.parent.parent / "README.md").read_text().splitlines()
    first = lines.index("    " + starting)
    block = []
    for line in lines[first:]:
        if line and not line.startswith("    "):
            break
        block.append(line[4:])
    return "\n".join(block).strip() + "\n"


def test_readme_scrape_config_and_alert_rules_are_valid(tmp_path):
    rules = tmp_path / "rules.yml"
    rules.write_text(readme_block("groups:"))
    config = tmp_path / "prometheus.yml"
    config.write_text(readme_block("scrape_configs:") + "rule_files: [rules.yml]\n")
    for args in (["check", "rules", str(rules)], ["check", "config", str(config)]):
        checked = subprocess.run([PROMTOOL, *args], capture_output=True, text=True)
        assert checked.returncode == 0, checked.stdout + checked.stderr
    assert "SUCCESS: 2 rules found" in subprocess.run(
        [PROMTOOL, "check", "rules", str(rules)], capture_output=True, text=True).stdout


def test_with_the_report_index_its_lag_is_shown(start):
    svc = start("metrics_listen: 127.0.0.1:0\nreport_index: index.sqlite\n")
    _, text = scrape(metrics_address(svc))
    checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert re.search(rb"\nbugdrop_index_pending_changes \d+\n", text), text
    assert re.search(rb"\nbugdrop_index_lag_seconds [0-9.e+-]+\n", text), text
