"""Many clients at once: mixed JSON and multipart submissions (plain and compressed logs,
attachments) from concurrent connections, checked against a manifest of what was sent,
while listings and tarballs are read concurrently.

BUGDROP_LOAD_SUBMISSIONS and BUGDROP_LOAD_CLIENTS change the size (sanitized runs
use fewer submissions)."""

import gzip
import http.client
import io
import json
import os
import random
import tarfile
import threading
from concurrent.futures import ThreadPoolExecutor

SUBMISSIONS = int(os.environ.get("BUGDROP_LOAD_SUBMISSIONS", "2000"))
CLIENTS = int(os.environ.get("BUGDROP_LOAD_CLIENTS", "64"))
READERS = 4
BOUNDARY = "----bugdrop-load-q2k8NfX1"


class Sent:
    """One submission as sent, and the report directory it must leave."""

    def __init__(self, index, rng):
        self.text = f"load report {index}"
        self.app = f"app-{index % 7}"
        self.version = f"1.{index % 13}"
        self.labels = [f"l{index % 3}", "load"] if index % 2 else []
        self.logs = {}         # stored name -> content once gunzipped
        self.attachments = {}  # stored name -> bytes
        self.kind = ("json", "multipart", "compressed", "attachments")[index % 4]
        for n in range(rng.randrange(0, 4) if self.kind == "json" else rng.randrange(1, 4)):
            lines = rng.randrange(1, 400)
            self.logs[f"log{n}-{index}.log.gz"] = b"".join(
                b"%d %d %s\n" % (index, i, rng.randbytes(rng.randrange(0, 40)).hex().encode())
                for i in range(lines))
        if self.kind == "attachments":
            for n in range(rng.randrange(1, 3)):
                self.attachments[f"shot{n}-{index}.png"] = rng.randbytes(rng.randrange(1, 48_000))
            self.attachments[f"notes-{index}.txt"] = b"line\r\nnot a boundary: --%s\r\n" % (
                BOUNDARY.encode())

    def summary(self):
        return (f"{self.text}\n\nNumber of logs: {len(self.logs)}\nApplication: {self.app}\n"
                f"Labels: {', '.join(self.labels)}\nVersion: {self.version}\n").encode()

    def files(self):
        stored = {"details.log.gz": None}
        stored.update({name: None for name in self.logs})
        stored.update({name: None for name in self.attachments})
        return sorted(stored)

    def request(self):
        """(body, content type)."""
        if self.kind == "json":
            doc = {"text": self.text, "app": self.app, "version": self.version,
                   "labels": self.labels,
                   "logs": [{"id": name.removesuffix(".gz"), "lines": content.decode()}
                            for name, content in self.logs.items()]}
            return json.dumps(doc).encode(), "application/json"
        parts = [("text", None, self.text.encode()), ("app", None, self.app.encode()),
                 ("version", None, self.version.encode())]
        parts += [("label", None, label.encode()) for label in self.labels]
        for name, content in self.logs.items():
            if self.kind == "compressed":
                parts.append(("compressed-log", name, gzip.compress(content)))
            else:
                parts.append(("log", name.removesuffix(".gz"), content))
        parts += [("file", name, data) for name, data in self.attachments.items()]
        body = b""
        for name, filename, data in parts:
            disposition = f'form-data; name="{name}"'
            if filename is not None:
                disposition += f'; filename="{filename}"'
            body += (f"--{BOUNDARY}\r\nContent-Disposition: {disposition}\r\n\r\n".encode()
                     + data + b"\r\n")
        body += f"--{BOUNDARY}--\r\n".encode()
        return body, f"multipart/form-data; boundary={BOUNDARY}"


def read_report(directory):
    """{file name: bytes} of a stored report, logs gunzipped."""
    out = {}
    for p in directory.iterdir():
        data = p.read_bytes()
        out[p.name] = gzip.decompress(data) if p.name.endswith(".gz") else data
    return out


def expected_files(sent):
    files = {"details.log.gz": sent.summary()}
    files.update(sent.logs)
    files.update(sent.attachments)
    return files


def test_concurrent_mixed_submissions_are_stored_whole(service):
    rng = random.Random(20240305)
    manifest = [Sent(i, rng) for i in range(SUBMISSIONS)]
    by_text = {s.text: s for s in manifest}
    statuses = [None] * SUBMISSIONS
    local = threading.local()

    def submit(i):
        if not hasattr(local, "conn"):
            local.conn = service.conn(timeout=120)
        body, content_type = manifest[i].request()
        try:
            local.conn.request("POST", "/api/submit", body=body,
                               headers={"Content-Type": content_type})
            r = local.conn.getresponse()
            answer = r.read()
        except (OSError, http.client.HTTPException) as e:
            local.conn.close()
            del local.conn
            statuses[i] = repr(e)
            return
        statuses[i] = (r.status, answer)

    done = threading.Event()
    reader_failures = []
    reads = [0]

    def read_while_submitting(seed):
        reader_rng = random.Random(seed)
        c = service.conn(timeout=120)
        while not done.is_set():
            days = sorted(service.bugs.glob("*")) if service.bugs.exists() else []
            paths = ["/api/listing/"]
            if days:
                day = reader_rng.choice(days)
                paths.append(f"/api/listing/{day.name}/")
                # Stored whole so far; the summary is written last.
                reports = sorted(r for r in day.iterdir() if (r / "details.log.gz").exists())
                if reports:
                    report = reader_rng.choice(reports)
                    paths.append(f"/api/listing/{day.name}/{report.name}/?format=tar.gz")
            for path in paths:
                try:
                    c.request("GET", path)
                    r = c.getresponse()
                    body = r.read()
                except (OSError, http.client.HTTPException) as e:
                    reader_failures.append(f"{path}: {e!r}")
                    c.close()
                    c = service.conn(timeout=120)
                    continue
                if r.status != 200:
                    reader_failures.append(f"{path}: {r.status} {body[:200]!r}")
                elif path.endswith("tar.gz"):
                    try:
                        with tarfile.open(fileobj=io.BytesIO(body), mode="r:gz") as tf:
                            for m in tf.getmembers():
                                tf.extractfile(m).read()
                    except (tarfile.TarError, OSError, EOFError) as e:
                        reader_failures.append(f"{path}: {e!r}")
                reads[0] += 1
        c.close()

    readers = [threading.Thread(target=read_while_submitting, args=(n,)) for n in range(READERS)]
    for t in readers:
        t.start()
    try:
        with ThreadPoolExecutor(CLIENTS) as pool:
            list(pool.map(submit, range(SUBMISSIONS)))
    finally:
        done.set()
        for t in readers:
            t.join()

    refused = [(i, s) for i, s in enumerate(statuses) if s != (200, b"{}\n")]
    assert refused == [], refused[:10]
    assert reader_failures == [], reader_failures[:10]
    assert reads[0] > READERS

    # Each directory holds one submission's files and nothing else, and each accepted
    # submission has one directory.
    stored = {}
    for directory in sorted(service.bugs.glob("*/*")):
        files = read_report(directory)
        text = files["details.log.gz"].split(b"\n", 1)[0].decode()
        assert text in by_text, f"{directory}: {text!r}"
        assert text not in stored, f"{text} stored in {stored.get(text)} and {directory}"
        stored[text] = directory
        want = expected_files(by_text[text])
        assert sorted(files) == sorted(want), directory
        for name, content in want.items():
            assert files[name] == content, f"{directory}/{name}"
    assert len(stored) == SUBMISSIONS
    assert "Error" not in service.stderr()
