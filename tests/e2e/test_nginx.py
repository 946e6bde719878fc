"""contrib/nginx/bugdrop.conf as shipped, in front of three bugdrop instances that
share one working directory: Debian's nginx on loopback terminates TLS (a
self-signed certificate made here) and balances the instances. Only the addresses,
the certificate paths and the upstream servers of the file are replaced."""

import gzip
import hashlib
import http.client
import json
import os
import re
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import BIN, HERE, free_port
from forms import multipart

NGINX = "/usr/sbin/nginx"
CONF = HERE.parent.parent / "contrib" / "nginx" / "bugdrop.conf"
HANDLING = "Handling report submission; listing URI will be https://bugs.example.com/api/listing/"


def listening_port(pid, timeout=10):
    """The TCP port the process listens on, from its socket's inode in /proc: the
    service binds port 0, so no port is picked before it is bound."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        inodes = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            for line in Path(table).read_text().splitlines()[1:]:
                f = line.split()
                if f[3] == "0A" and f[9] in inodes:  # 0A: LISTEN
                    return int(f[1].rsplit(":", 1)[1], 16)
        time.sleep(0.02)
    raise AssertionError(f"process {pid} did not listen")


class Instance:
    def __init__(self, workdir, config, n):
        self.log = workdir.parent / f"instance{n}.err"
        self._err = open(self.log, "wb")
        self.proc = subprocess.Popen([BIN, "-config", str(config), "-listen", "127.0.0.1:0"], cwd=workdir,
                                     stdout=subprocess.DEVNULL, stderr=self._err, stdin=subprocess.DEVNULL)
        self.port = listening_port(self.proc.pid)

    def handled(self):
        return self.log.read_text().count(HANDLING)

    def get(self, path):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self._err.close()


def site_config(upstreams, https_port, http_port, cert, key):
    """bugdrop.conf with the test's addresses; every replaced line must be there."""
    text = CONF.read_text()
    replacements = [
        (r"\n    server 127\.0\.0\.1:9110;\n", "\n" + "".join(f"    server 127.0.0.1:{p};\n" for p in upstreams), 1),
        (r"\n    listen 80;\n    listen \[::\]:80;\n", f"\n    listen 127.0.0.1:{http_port};\n", 1),
        (r"\n    listen 443 ssl;\n    listen \[::\]:443 ssl;\n", f"\n    listen 127.0.0.1:{https_port} ssl;\n", 2),
        (r"ssl_certificate /etc/ssl/certs/[a-z.]+\.pem;", f"ssl_certificate {cert};", 2),
        (r"ssl_certificate_key /etc/ssl/private/[a-z.]+\.key;", f"ssl_certificate_key {key};", 2),
    ]
    for pattern, replacement, count in replacements:
        text, n = re.subn(pattern, lambda _: replacement, text)
        assert n == count, pattern
    return text


class Nginx:
    def __init__(self, prefix, upstreams, cert, key):
        # Workers of an nginx started by root run as nobody: the prefix must be theirs.
        worker = "user nobody nogroup;" if os.geteuid() == 0 else ""
        for attempt in range(5):
            self.https_port, self.http_port = free_port(), free_port()
            site = prefix / "bugdrop.conf"
            site.write_text(site_config(upstreams, self.https_port, self.http_port, cert, key))
            main = prefix / "nginx.conf"
            main.write_text(f"""
{worker}
daemon off;
worker_processes 2;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log info;
events {{ worker_connections 512; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    include {site};
}}
""")
            pidfile = prefix / "nginx.pid"
            pidfile.unlink(missing_ok=True)
            self.proc = subprocess.Popen([NGINX, "-p", str(prefix), "-c", str(main)], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # nginx writes its pid file once every listening socket is bound.
            while self.proc.poll() is None and not pidfile.exists():
                time.sleep(0.02)
            if self.proc.poll() is None:
                return
            errors = (prefix / "error.log").read_text()
            if "Address already in use" not in errors or attempt == 4:
                raise AssertionError(errors)

    def stop(self):
        # SIGTERM: the master stops its workers before it exits; killing the master
        # outright would leave them running, holding their ports.
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Stack:
    def __init__(self, root):
        self.root = root
        self.store = root / "store"
        self.store.mkdir()
        config = root / "bugdrop.yaml"
        config.write_text("api_prefix: https://bugs.example.com/api\n")
        self.cert, key = root / "cert.pem", root / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=bugs.example.com", "-keyout", str(key), "-out", str(self.cert),
                        "-addext", "subjectAltName=DNS:bugs.example.com,DNS:www.example.com,IP:127.0.0.1"],
                       check=True, capture_output=True)
        self.instances = []
        self.nginx = None
        try:
            self.instances = [Instance(self.store, config, n) for n in range(3)]
            prefix = root / "nginx"
            prefix.mkdir()
            for d in ("body", "proxy"):
                (prefix / d).mkdir()
                if os.geteuid() == 0:
                    shutil.chown(prefix / d, "nobody", "nogroup")
            self.nginx = Nginx(prefix, [i.port for i in self.instances], self.cert, key)
        except BaseException:
            self.stop()
            raise
        self.tls = ssl.create_default_context(cafile=str(self.cert))

    def conn(self, timeout=60):
        return http.client.HTTPSConnection("127.0.0.1", self.nginx.https_port, context=self.tls, timeout=timeout)

    def reports(self):
        return sorted(p for p in self.store.glob("bugs/*/*") if p.is_dir())

    def stop(self):
        if self.nginx:
            self.nginx.stop()
        for i in self.instances:
            i.stop()


@pytest.fixture(scope="module")
def stack():
    # Not below pytest's temporary directory, which nginx's workers (nobody) cannot enter.
    root = Path(tempfile.mkdtemp(prefix="bugdrop-nginx-"))
    os.chmod(root, 0o755)
    try:
        s = Stack(root)
        yield s
        s.stop()
    finally:
        shutil.rmtree(root)


def request(conn, method, path, body=None, headers=None):
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    return r.status, r.headers, r.read()


def summary_text(report):
    """The user's text: the summary's first line."""
    return gzip.decompress((report / "details.log.gz").read_bytes()).decode().split("\n", 1)[0]


def test_thousand_reports_from_32_clients_are_stored_once_whole_and_listed_alike(stack):
    before = {r.name for r in stack.reports()}
    handled_before = [i.handled() for i in stack.instances]
    local = threading.local()
    sent = {}  # text -> (log name, log bytes)

    def submit(n):
        if not hasattr(local, "conn"):
            local.conn = stack.conn()
        text = f"report {n}"
        log = "".join(f"{n}:{k} {'x' * (n % 97)}\n" for k in range(20 + n % 400)).encode()
        if n % 2:
            body, headers = multipart([("text", text), ("app", "scale"), ("label", "nginx")],
                                      [("log", f"client-{n}.log", log)])
        else:
            body = json.dumps({"text": text, "app": "scale", "logs": [{"id": f"client-{n}.log", "lines": log.decode()}]})
            headers = {"Content-Type": "application/json"}
        sent[text] = (f"client-{n}.log.gz", log)
        return request(local.conn, "POST", "/api/submit", body, headers)

    with ThreadPoolExecutor(32) as pool:
        answers = list(pool.map(submit, range(1000)))
    assert [(s, json.loads(b)) for s, _, b in answers] == [(200, {})] * 1000

    new = [r for r in stack.reports() if r.name not in before]
    texts = [summary_text(r) for r in new]
    assert sorted(texts) == sorted(sent)  # each report once
    for report, text in zip(new, texts):
        name, log = sent[text]
        assert sorted(f.name for f in report.iterdir()) == sorted(["details.log.gz", name]), report
        assert gzip.decompress((report / name).read_bytes()) == log, report

    # nginx spread the reports over all three instances.
    handled = [i.handled() - b for i, b in zip(stack.instances, handled_before)]
    assert sum(handled) == 1000 and min(handled) > 0, handled

    # nginx keeps its connections to the instances open for the next request (a
    # connection closed after each answer would leave none established).
    ports = {i.port for i in stack.instances}
    established = [line.split() for line in Path("/proc/net/tcp").read_text().splitlines()[1:]]
    assert any(f[3] == "01" and int(f[1].rsplit(":", 1)[1], 16) in ports for f in established)

    # Each instance lists every report of the shared store.
    def listed(instance):
        status, body = instance.get("/api/listing/")
        assert status == 200
        out = set()
        for day in re.findall(r'href="([^"]+)/"', body.decode()):
            status, body = instance.get(f"/api/listing/{day}/")
            assert status == 200
            out |= {f"{day}/{r}" for r in re.findall(r'href="([^"]+)/"', body.decode())}
        return out

    on_disk = {f"{r.parent.name}/{r.name}" for r in stack.reports()}
    assert [listed(i) for i in stack.instances] == [on_disk] * 3


def test_fifty_megabyte_upload_streams_through_and_is_stored_whole(stack):
    log = b"".join(b"%08d the quick brown fox jumps over the lazy dog %s\n" % (k, b"z" * (k % 50))
                   for k in range(700_000))[:50 * 1000 * 1000]
    assert len(log) == 50_000_000
    body, headers = multipart([("text", "big one"), ("app", "scale")], [("log", "big.log", log)])
    handled_before = sum(i.handled() for i in stack.instances)
    conn = stack.conn(timeout=120)
    conn.putrequest("POST", "/api/submit")
    for k, v in {**headers, "Content-Length": str(len(body))}.items():
        conn.putheader(k, v)
    conn.endheaders()
    half = len(body) // 2
    conn.send(body[:half])
    # Unbuffered, the instance starts on the report before the upload is complete.
    deadline = time.time() + 30
    while sum(i.handled() for i in stack.instances) == handled_before:
        assert time.time() < deadline, "nginx held the upload back"
        time.sleep(0.02)
    conn.send(body[half:])
    r = conn.getresponse()
    assert (r.status, json.loads(r.read())) == (200, {})

    [report] = [r for r in stack.reports() if summary_text(r) == "big one"]
    stored = gzip.decompress((report / "big.log.gz").read_bytes())
    assert hashlib.sha256(stored).digest() == hashlib.sha256(log).digest()


@pytest.mark.parametrize("length, status, answered_by", [
    (57671681, 413, b"Content too large (max 57671680)"),  # bugdrop's own limit decides
    (56 * 1024 * 1024 + 1, 413, b"nginx"),                # beyond client_max_body_size
])
def test_only_what_bugdrop_would_refuse_is_refused_before_it(stack, length, status, answered_by):
    conn = stack.conn()
    conn.putrequest("POST", "/api/submit")
    conn.putheader("Content-Type", "application/json")
    conn.putheader("Content-Length", str(length))
    conn.endheaders()
    r = conn.getresponse()
    assert r.status == status
    assert answered_by in r.read()


def test_sub_path_keeps_redirects_inside_its_prefix(stack):
    conn = stack.conn()
    www = {"Host": "www.example.com"}
    body, headers = multipart([("text", "via sub-path"), ("app", "sub")])
    status, _, answer = request(conn, "POST", "/bugdrop/api/submit", body, {**headers, **www})
    assert (status, json.loads(answer)) == (200, {})
    [report] = [r for r in stack.reports() if summary_text(r) == "via sub-path"]
    day, rid = report.parent.name, report.name

    # Each directory asked for without its slash is redirected to itself with one, below /bugdrop/.
    for path in ("/bugdrop/api/listing", f"/bugdrop/api/listing/{day}", f"/bugdrop/api/listing/{day}/{rid}"):
        status, headers, _ = request(conn, "GET", path, headers=www)
        assert status == 301, path
        # nginx puts its own scheme, name and port in front of a rewritten redirect.
        location = urllib.parse.urlsplit(urllib.parse.urljoin(f"https://www.example.com{path}", headers["Location"]))
        assert (location.scheme, location.hostname, location.path) == ("https", "www.example.com", path + "/")
        target = location.path
        status, _, page = request(conn, "GET", target, headers=www)
        assert status == 200, target
    assert b'href="details.log.gz"' in page

    status, _, page = request(conn, "GET", f"/bugdrop/api/listing/{day}/{rid}/details.log.gz", headers=www)
    assert (status, page.split(b"\n", 1)[0]) == (200, b"via sub-path")
    status, _, page = request(conn, "GET", "/bugdrop/health", headers=www)
    assert (status, page) == (200, b"ok")


def test_plain_http_is_sent_to_https(stack):
    c = http.client.HTTPConnection("127.0.0.1", stack.nginx.http_port, timeout=10)
    c.request("GET", "/api/listing/", headers={"Host": "bugs.example.com"})
    r = c.getresponse()
    assert (r.status, r.headers["Location"]) == (301, "https://bugs.example.com/api/listing/")
